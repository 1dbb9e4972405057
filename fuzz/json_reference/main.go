// Black-box reference for the deployment-list decoder: prints, for each input file named on
// standard input (one path a line), what the standard library's streaming JSON decoder makes of
// it, in the same canonical form as json_decode_canon. Used only by fuzz/json_diff.py.
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"strings"
)

type deployment struct {
	ID            string `json:"id"`
	Status        string `json:"status"`
	APIURL        string `json:"apiUrl"`
	APIKey        string `json:"apiKey"`
	Accessible    *bool  `json:"accessible"`
	APIAccessible *bool  `json:"apiAccessible"`
}

// The body cap of the lookup: only the first 4 MiB are ever offered to the decoder.
const bodyCap = 4 << 20

func flag(b *bool) string {
	switch {
	case b == nil:
		return "-"
	case *b:
		return "T"
	default:
		return "F"
	}
}

func canonical(in []byte) string {
	var list []deployment
	if err := json.NewDecoder(io.LimitReader(bytes.NewReader(in), bodyCap)).Decode(&list); err != nil {
		return "refused"
	}
	var out strings.Builder
	fmt.Fprintf(&out, "list %d", len(list))
	for _, d := range list {
		fmt.Fprintf(&out, " {%s|%s|%s|%s|%s|%s}", hex.EncodeToString([]byte(d.ID)),
			hex.EncodeToString([]byte(d.Status)), hex.EncodeToString([]byte(d.APIURL)),
			hex.EncodeToString([]byte(d.APIKey)), flag(d.Accessible), flag(d.APIAccessible))
	}
	return out.String()
}

func main() {
	paths := bufio.NewScanner(os.Stdin)
	paths.Buffer(make([]byte, 1<<16), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for paths.Scan() {
		path := paths.Text()
		in, err := os.ReadFile(path)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		fmt.Fprintf(out, "%s\t%s\n", path, canonical(in))
	}
}
