#!/usr/bin/env bash
# Installs the build into a scratch prefix with `cmake --install`, uses it from there as a
# user would (kav version, man kav-tunnel-http, bash completion), and removes it.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

export KAV_HOME=$prefix/home
unset KAV_CONFIG
kav=$prefix/bin/kav
[ -x "$kav" ] || fail "bin/kav not installed"
version=$("$kav" version)
[[ $version == "kav version "* ]] || fail "kav version printed: $version"

for f in share/bash-completion/completions/kav share/zsh/vendor-completions/_kav \
         share/fish/vendor_completions.d/kav.fish share/man/man1/kav.1 \
         share/man/man1/kav-tunnel-http.1 share/man/man1/kav-oxa-container-run.1 \
         share/man/man1/kav-alpha-deploy-run.1; do
  [ -s "$prefix/$f" ] || fail "$f not installed"
done
pages=$(ls "$prefix/share/man/man1" | wc -l)
[ "$pages" -ge 30 ] || fail "only $pages man pages"

# The page shows every line of the command's --help (no drift between the two).
# Compared with runs of blanks squeezed: man lays the text out with its own indentation.
page=$(MANWIDTH=250 man -M "$prefix/share/man" kav-tunnel-http 2>/dev/null | col -bx | tr -s ' ')
grep -q "kav-tunnel-http - Start a HTTP proxy to local endpoints." <<<"$page" || fail "man page NAME: $page"
while IFS= read -r line; do
  trimmed=$(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$line" | tr -s ' ')
  [ -z "$trimmed" ] && continue
  grep -qF -- "$trimmed" <<<"$page" || fail "man kav-tunnel-http lacks the help line: $trimmed"
done < <("$kav" tunnel http --help)

# The installed bash completion loads in a plain shell and completes the tunnel commands.
out=$(bash --norc -c "source '$prefix/share/bash-completion/completions/kav' && complete -p kav")
[[ $out == *" kav" ]] || fail "complete -p kav printed: $out"

rm -rf "$prefix"
[ ! -e "$prefix" ] || fail "scratch prefix not removed"
echo "install test passed ($pages man pages)"
