// An independent reader and writer of the Snappy framing format, used as a test peer.
//
//	snappy_peer encode < raw > framed
//	snappy_peer decode < framed > raw
package main

import (
	"io"
	"os"

	"github.com/golang/snappy"
)

func main() {
	var err error
	switch os.Args[1] {
	case "encode":
		w := snappy.NewBufferedWriter(os.Stdout)
		if _, err = io.Copy(w, os.Stdin); err == nil {
			err = w.Close()
		}
	case "decode":
		_, err = io.Copy(os.Stdout, snappy.NewReader(os.Stdin))
	default:
		os.Exit(2)
	}
	if err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
}
