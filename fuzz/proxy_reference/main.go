// Reference for the proxy rules' differential test: what Go's http.ProxyFromEnvironment picks for
// an https request, printed in the same canonical form as the C++ driver prints.
//
// Input, one case per line: hex(HTTPS_PROXY) TAB hex(NO_PROXY) TAB hex(host) TAB port.
// Output, one line per case: "direct" or "proxy " followed by the escaped proxy URL.
//
// The environment is read only once per process, so each case runs in a child process of its own.
package main

import (
	"bufio"
	"encoding/hex"
	"flag"
	"fmt"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/exec"
	"strings"
	"sync"
)

func main() {
	child := flag.Bool("child", false, "answer one case from the environment and arguments")
	jobs := flag.Int("j", 2, "cases run at the same time")
	flag.Parse()
	if *child {
		fmt.Println(answer(flag.Arg(0), flag.Arg(1)))
		return
	}
	runCases(*jobs)
}

// answer asks the standard library about one https request to host:port.
func answer(hexHost, port string) string {
	host, err := hex.DecodeString(hexHost)
	if err != nil {
		return "error bad host field"
	}
	request := &http.Request{URL: &url.URL{Scheme: "https", Host: net.JoinHostPort(string(host), port)}}
	proxy, err := http.ProxyFromEnvironment(request)
	if err != nil {
		return "error " + err.Error()
	}
	if proxy == nil {
		return "direct"
	}
	return "proxy " + escape(canonical(proxy))
}

// canonical writes the proxy as the client is given it: every part explicit, a SOCKS proxy resolving
// names itself, an empty host meaning this machine (where Go's dialer connects then) and a port
// as the dialer reads it.
//
// A proxy whose credentials hold a control byte is not used: the rules give the client a proxy
// that refuses connections instead, and so does this form.
func canonical(proxy *url.URL) string {
	if proxy.User != nil {
		password, _ := proxy.User.Password()
		if strings.IndexFunc(proxy.User.Username()+password, func(r rune) bool { return r < 0x20 }) >= 0 {
			return "http://127.0.0.1:0"
		}
	}
	scheme := proxy.Scheme
	defaultPort := map[string]string{"http": "80", "https": "443", "socks5": "1080"}[scheme]
	if defaultPort == "" {
		defaultPort = "0"
	}
	switch scheme {
	case "https":
	case "socks5":
		scheme = "socks5h"
	default:
		scheme = "http" // the transport speaks to any other proxy as to an http one
	}
	userinfo := ""
	if proxy.User != nil {
		password, _ := proxy.User.Password()
		userinfo = percentEncode(proxy.User.Username()) + ":" + percentEncode(password) + "@"
	}
	host := proxy.Hostname()
	if host == "" {
		host = "127.0.0.1"
	}
	if strings.Contains(host, ":") {
		host = "[" + strings.ReplaceAll(host, "%", "%25") + "]"
	}
	port := proxy.Port()
	if port == "" {
		port = defaultPort
	}
	port = strings.TrimLeft(port, "0")
	if port == "" {
		port = "0"
	}
	return scheme + "://" + userinfo + host + ":" + port
}

func percentEncode(text string) string {
	var out strings.Builder
	for i := 0; i < len(text); i++ {
		c := text[i]
		if 'a' <= c && c <= 'z' || 'A' <= c && c <= 'Z' || '0' <= c && c <= '9' ||
			c == '-' || c == '.' || c == '_' || c == '~' {
			out.WriteByte(c)
		} else {
			fmt.Fprintf(&out, "%%%02X", c)
		}
	}
	return out.String()
}

// escape keeps a result on one printable line.
func escape(text string) string {
	var out strings.Builder
	for i := 0; i < len(text); i++ {
		c := text[i]
		if c > ' ' && c < 0x7f && c != '\\' {
			out.WriteByte(c)
		} else {
			fmt.Fprintf(&out, "\\x%02x", c)
		}
	}
	return out.String()
}

// runCases reads the cases from standard input and prints the answers in input order.
func runCases(jobs int) {
	var lines []string
	scanner := bufio.NewScanner(os.Stdin)
	scanner.Buffer(make([]byte, 1<<20), 1<<24)
	for scanner.Scan() {
		lines = append(lines, scanner.Text())
	}
	answers := make([]string, len(lines))
	next := make(chan int)
	var wg sync.WaitGroup
	for w := 0; w < jobs; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := range next {
				answers[i] = runCase(lines[i])
			}
		}()
	}
	for i := range lines {
		next <- i
	}
	close(next)
	wg.Wait()
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for _, a := range answers {
		fmt.Fprintln(out, a)
	}
}

func runCase(line string) string {
	fields := strings.Split(line, "\t")
	if len(fields) != 4 {
		return "error bad case line"
	}
	proxy, err1 := hex.DecodeString(fields[0])
	noProxy, err2 := hex.DecodeString(fields[1])
	if err1 != nil || err2 != nil {
		return "error bad case line"
	}
	if strings.ContainsRune(string(proxy)+string(noProxy), 0) {
		return "skip"
	}
	self, err := os.Executable()
	if err != nil {
		return "error " + err.Error()
	}
	cmd := exec.Command(self, "-child", fields[2], fields[3])
	cmd.Env = []string{"HTTPS_PROXY=" + string(proxy), "NO_PROXY=" + string(noProxy)}
	out, err := cmd.Output()
	if err != nil {
		return "error " + err.Error()
	}
	return strings.TrimSuffix(string(out), "\n")
}
