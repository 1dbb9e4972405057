// Reference verdicts for the URL differential test: the same questions the service's C++ URL,
// IP and target code answers, answered with Go's net/url and net/netip plus the service's own
// rules, for comparison line by line. Used only by fuzz/url_differential.py, never shipped.
//
// Input: one request per line, "<mode> <hex of the input bytes>". Output: one verdict line each,
// in the format of fuzz/url_verdict.cpp. Modes:
//
//	parse   url.Parse, with the bracket rules Go 1.19 lacks
//	request url.ParseRequestURI, with the same bracket rules
//	ip      netip.ParseAddr (standard forms only) and the private test
//	target  the whole target check and build, for both endpoints
package main

import (
	"bufio"
	"encoding/hex"
	"errors"
	"fmt"
	"net/netip"
	"net/url"
	"os"
	"strings"
)

// show writes bytes outside printable ASCII, and the backslash, as \xHH, so a verdict is one
// plain line whatever the input held.
func show(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c <= 0x20 || c >= 0x7f || c == '\\' {
			fmt.Fprintf(&b, "\\x%02x", c)
		} else {
			b.WriteByte(c)
		}
	}
	return "'" + b.String() + "'"
}

// rawHost is the authority's host as written (s without its fragment), for the rules that look
// at the unparsed text. Only called when u has an authority.
func rawHost(s string, u *url.URL) string {
	rest := s
	if u.Scheme != "" {
		rest = rest[len(u.Scheme)+1:]
	}
	rest, _, _ = strings.Cut(rest, "?")
	authority := strings.TrimPrefix(rest, "//")
	if j := strings.Index(authority, "/"); j >= 0 {
		authority = authority[:j]
	}
	if j := strings.LastIndex(authority, "@"); j >= 0 {
		authority = authority[j+1:]
	}
	return authority
}

// bracketRules: a host in brackets must hold an IPv6 address (not IPv4, not a name), and "["
// may stand nowhere in the host but at its start. Newer Go enforces this; 1.19 does not.
func bracketRules(u *url.URL, s string) error {
	if u.Host == "" {
		return nil
	}
	raw := rawHost(s, u)
	if strings.Contains(raw[min(1, len(raw)):], "[") {
		return errors.New("'[' inside host")
	}
	if !strings.HasPrefix(u.Host, "[") {
		return nil
	}
	inner := u.Host[1:strings.LastIndex(u.Host, "]")]
	if i := strings.Index(inner, "%"); i >= 0 {
		// A zone, when there is one, must not be empty.
		if i == len(inner)-1 {
			return errors.New("empty zone")
		}
		inner = inner[:i]
	}
	addr, err := parseAddr(inner)
	if err != nil || !addr.Is6() {
		return errors.New("brackets without IPv6")
	}
	return nil
}

// parseAddr is netip.ParseAddr limited to the standard text forms: Go 1.19 also takes IPv6
// groups of more than four hex digits when they are leading zeros (00005), later Go does not.
func parseAddr(s string) (netip.Addr, error) {
	addr, err := netip.ParseAddr(s)
	if err != nil || !addr.Is6() {
		return addr, err
	}
	text, _, _ := strings.Cut(s, "%")
	for _, group := range strings.Split(text, ":") {
		if len(group) > 4 && !strings.Contains(group, ".") {
			return netip.Addr{}, errors.New("IPv6 group of more than four digits")
		}
	}
	return addr, nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func parseReference(s string) (*url.URL, error) {
	u, err := url.Parse(s)
	if err != nil {
		return nil, err
	}
	withoutFragment, _, _ := strings.Cut(s, "#")
	if err := bracketRules(u, withoutFragment); err != nil {
		return nil, err
	}
	return u, nil
}

func parseRequest(s string) (*url.URL, error) {
	u, err := url.ParseRequestURI(s)
	if err != nil {
		return nil, err
	}
	if err := bracketRules(u, s); err != nil {
		return nil, err
	}
	return u, nil
}

func b(v bool) string {
	if v {
		return "1"
	}
	return "0"
}

func parseVerdict(s string) string {
	u, err := parseReference(s)
	if err != nil {
		return "error"
	}
	return strings.Join([]string{"scheme=" + show(u.Scheme), "opaque=" + show(u.Opaque),
		"user=" + b(u.User != nil), "host=" + show(u.Host), "path=" + show(u.Path),
		"raw_path=" + show(u.RawPath), "query=" + show(u.RawQuery),
		"fragment=" + show(u.Fragment), "escaped=" + show(u.EscapedPath())}, " ")
}

func requestVerdict(s string) string {
	u, err := parseRequest(s)
	if err != nil {
		return "error"
	}
	return strings.Join([]string{"host=" + show(u.Host), "path=" + show(u.Path),
		"query=" + show(u.RawQuery), "escaped=" + show(u.EscapedPath())}, " ")
}

func ipVerdict(s string) string {
	a, err := parseAddr(s)
	if err != nil {
		return "error"
	}
	return strings.Join([]string{"text=" + show(a.WithZone("").String()), "zone=" + show(a.Zone()),
		"v4=" + b(a.Is4()), "private=" + b(a.Unmap().IsPrivate())}, " ")
}

func isDigits(s string) bool {
	for i := 0; i < len(s); i++ {
		if s[i] < '0' || s[i] > '9' {
			return false
		}
	}
	return true
}

func escapeZone(zone string) string {
	var b strings.Builder
	for i := 0; i < len(zone); i++ {
		c := zone[i]
		if 'a' <= c && c <= 'z' || 'A' <= c && c <= 'Z' || '0' <= c && c <= '9' ||
			c == '-' || c == '.' || c == '_' || c == '~' {
			b.WriteByte(c)
		} else {
			fmt.Fprintf(&b, "%%%02X", c)
		}
	}
	return b.String()
}

func upstreamPath(path, endpointName string) string {
	base := strings.TrimRight(path, "/")
	endpoint := "/" + endpointName
	switch {
	case strings.HasSuffix(base, endpoint):
		return base
	case endpointName == "v1/chat/completions" && strings.HasSuffix(base, "/v1"):
		return base + "/chat/completions"
	default:
		return base + endpoint
	}
}

func targetVerdict(s string) string {
	u, err := parseReference(s)
	if err != nil {
		return "invalid"
	}
	// The host with a trailing ":digits" (or ":") taken off as the port, then unbracketed.
	addrText, port, hasPort := u.Host, "", false
	if i := strings.LastIndex(addrText, ":"); i >= 0 && isDigits(addrText[i+1:]) {
		addrText, port, hasPort = addrText[:i], addrText[i+1:], true
	}
	bracketed := strings.HasPrefix(addrText, "[") && strings.HasSuffix(addrText, "]")
	if bracketed {
		addrText = addrText[1 : len(addrText)-1]
	}
	addr, err := parseAddr(addrText)
	if err != nil || !addr.Unmap().IsPrivate() || (u.Scheme != "http" && u.Scheme != "https") ||
		u.User != nil {
		return "not_lan"
	}

	literal := addr.String()
	if addr.Is6() {
		literal = "[" + addr.WithZone("").String()
		if addr.Zone() != "" {
			literal += "%25" + escapeZone(addr.Zone())
		}
		literal += "]"
	}
	if port != "" {
		literal += ":" + port
	}
	header, _, _ := strings.Cut(addrText, "%")
	if bracketed {
		header = "[" + header + "]"
	}
	if hasPort {
		header += ":" + port
	}

	out := []string{"ok", "https=" + b(u.Scheme == "https"), "host_header=" + show(header)}
	for _, endpoint := range []string{"translate", "v1/chat/completions"} {
		rebuilt := *u
		rebuilt.Path = upstreamPath(u.Path, endpoint)
		// RawPath stays: EscapedPath uses it only while it still encodes Path.
		out = append(out, endpoint+"="+show(u.Scheme+"://"+literal+rebuilt.EscapedPath()))
	}
	return strings.Join(out, " ")
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		mode, hexInput, _ := strings.Cut(in.Text(), " ")
		raw, err := hex.DecodeString(hexInput)
		if err != nil {
			fmt.Fprintln(out, "bad input line")
			continue
		}
		s := string(raw)
		switch mode {
		case "parse":
			fmt.Fprintln(out, parseVerdict(s))
		case "request":
			fmt.Fprintln(out, requestVerdict(s))
		case "ip":
			fmt.Fprintln(out, ipVerdict(s))
		case "target":
			fmt.Fprintln(out, targetVerdict(s))
		default:
			fmt.Fprintln(out, "bad mode")
		}
	}
}
