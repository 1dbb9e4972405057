// Reference for the relay's differential test: Go's httputil.ReverseProxy on http.Transport,
// set up as the service relays, in front of one fixed model API. There is no lookup: every
// request goes to -target, with "/" and the endpoint (the route's tail after the deployment id)
// appended, and carries only Content-Type and the bearer -key.
//
//	relay_reference -listen 127.0.0.3:8090 -target http://10.66.0.2:8000/api -key key-1
package main

import (
	"encoding/json"
	"flag"
	"log"
	"net/http"
	"net/http/httptrace"
	"net/http/httputil"
	"net/textproto"
	"net/url"
	"strings"
	"time"
)

const unreachable = "Tovrin无法连接所选Quelmar的翻译模型"

func main() {
	listen := flag.String("listen", "127.0.0.3:8090", "address to serve on")
	target := flag.String("target", "", "the deployment's apiUrl")
	key := flag.String("key", "", "the deployment's apiKey")
	flag.Parse()
	base, err := url.Parse(*target)
	if err != nil || base.Host == "" {
		log.Fatalf("bad -target %q", *target)
	}
	proxy := &httputil.ReverseProxy{
		Director:      director(base, *key),
		FlushInterval: -1,
		Transport:     &http.Transport{Proxy: nil, ResponseHeaderTimeout: 120 * time.Second},
		ErrorHandler:  writeUnreachable,
	}
	server := &http.Server{
		Addr:              *listen,
		Handler:           relay(proxy),
		ReadHeaderTimeout: 10 * time.Second,
		MaxHeaderBytes:    1 << 20,
	}
	log.Fatal(server.ListenAndServe())
}

// director points the request at the model API and replaces every caller field by the two the
// model API is given. A User-Agent present but empty keeps the transport from adding its own; an
// X-Forwarded-For present but nil keeps ReverseProxy from adding the caller's address.
func director(base *url.URL, key string) func(*http.Request) {
	return func(out *http.Request) {
		target := *base
		target.Path = base.Path + "/" + endpoint(out.URL.Path)
		target.RawPath = ""
		target.RawQuery = ""
		out.URL = &target
		out.Host = base.Host
		out.Header = http.Header{"User-Agent": {""}, "X-Forwarded-For": nil}
		out.Header.Set("Content-Type", "application/json")
		if key != "" {
			out.Header.Set("Authorization", "Bearer "+key)
		}
	}
}

// endpoint is the route's tail: /translation-api/inference/<model>/<deployment-id>/<endpoint>.
func endpoint(path string) string {
	parts := strings.SplitN(path, "/", 6)
	if len(parts) < 6 {
		return ""
	}
	return parts[5]
}

// relay is what the ReverseProxy of Go 1.20 and later does around the one of this Go: interim
// answers relayed as they come, and a caller's switch to an unprintable protocol refused before
// the request is rewritten. Besides, the head goes out as soon as it is written: FlushInterval -1
// means every piece at once, yet this ReverseProxy flushes the head from a timer that races with
// the first body write (and with it whether the body is sniffed for a Content-Type). A caller's
// TE is dropped: ReverseProxy would otherwise send "Te: trailers" of its own accord, and the model
// API is given no field of the caller's.
func relay(proxy *httputil.ReverseProxy) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if !printable(upgradeType(r.Header)) {
			writeUnreachable(w, r, nil)
			return
		}
		r.Header.Del("Te")
		trace := &httptrace.ClientTrace{Got1xxResponse: relayInterim(w)}
		r = r.WithContext(httptrace.WithClientTrace(r.Context(), trace))
		proxy.ServeHTTP(&headFlusher{w}, r)
	})
}

func relayInterim(w http.ResponseWriter) func(int, textproto.MIMEHeader) error {
	return func(code int, header textproto.MIMEHeader) error {
		h := w.Header()
		for name, values := range header {
			h[name] = append(h[name], values...)
		}
		w.WriteHeader(code)
		// WriteHeader keeps the fields of an interim answer for the next one; each has its own.
		for name := range h {
			delete(h, name)
		}
		return nil
	}
}

func upgradeType(h http.Header) string {
	for _, value := range h["Connection"] {
		for _, token := range strings.Split(value, ",") {
			if strings.EqualFold(textproto.TrimString(token), "upgrade") {
				return h.Get("Upgrade")
			}
		}
	}
	return ""
}

func printable(s string) bool {
	for i := 0; i < len(s); i++ {
		if s[i] < ' ' || s[i] > '~' {
			return false
		}
	}
	return true
}

// headFlusher flushes a final head as soon as it is written.
type headFlusher struct {
	http.ResponseWriter
}

func (f *headFlusher) WriteHeader(code int) {
	f.ResponseWriter.WriteHeader(code)
	if code >= 200 || code == http.StatusSwitchingProtocols {
		f.Flush()
	}
}

func (f *headFlusher) Flush() {
	f.ResponseWriter.(http.Flusher).Flush()
}

// writeUnreachable is the service's answer when the model API cannot be reached or breaks the
// protocol before its head is relayed: 502 with the JSON error body, written whole so that it
// carries a Content-Length.
func writeUnreachable(w http.ResponseWriter, _ *http.Request, _ error) {
	if f, ok := w.(*headFlusher); ok {
		w = f.ResponseWriter
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(http.StatusBadGateway)
	json.NewEncoder(w).Encode(map[string]string{"error": unreachable})
}
