#!/bin/sh
# Checks the limit tools on the cases that would make a benchmark lie: a frame
# behind a header, a cut or padded frame, empty files and folders, an output
# folder that holds something, a tree that differs by one byte.
#
#   bench/limits/selftest.sh TOOLS_DIR
set -eu
tools=${1:?usage: selftest.sh TOOLS_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*" >&2; }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }

# A frame larger than the 128 KiB output buffer, so the loop turns many times.
i=0
while [ $i -lt 3000 ]; do echo "line $i of the payload, with some text to squeeze"; i=$((i + 1)); done > "$tmp/plain"
size=$(wc -c < "$tmp/plain" | tr -d ' ')
zstd -q -19 "$tmp/plain" -o "$tmp/frame.zst"
{ printf 'ABC'; cat "$tmp/frame.zst"; } > "$tmp/blob"
{ cat "$tmp/frame.zst"; printf 'tail'; } > "$tmp/padded"
head -c 100 "$tmp/frame.zst" > "$tmp/cut"

[ "$("$tools/decode_limit" "$tmp/frame.zst" | field bytes)" = "$size" ] && ok || bad "plain frame"
[ "$("$tools/decode_limit" --offset 3 "$tmp/blob" | field bytes)" = "$size" ] && ok || bad "frame behind a header"
"$tools/decode_limit" "$tmp/blob" > /dev/null 2>&1 && bad "header taken for a frame" || ok
"$tools/decode_limit" "$tmp/cut" > /dev/null 2>&1 && bad "cut frame accepted" || ok
[ "$("$tools/decode_limit" "$tmp/padded" | field trailing_bytes)" = 4 ] && ok || bad "trailing bytes not reported"
"$tools/decode_limit" --offset 999999 "$tmp/blob" > /dev/null 2>&1 && bad "offset past the end" || ok

# A tree with an empty file, an empty folder and a file bigger than one piece.
mkdir -p "$tmp/tree/a/b/c" "$tmp/tree/empty"
: > "$tmp/tree/a/zero"
cp "$tmp/plain" "$tmp/tree/a/b/c/big"
echo small > "$tmp/tree/top"
want=$("$tools/tree_hash" "$tmp/tree")

"$tools/write_limit" "$tmp/tree" "$tmp/out" > "$tmp/w.txt" && ok || bad "write_limit run"
[ "$(field files < "$tmp/w.txt")" = 3 ] && ok || bad "file count"
[ ! -e "$tmp/out" ] && ok || bad "output not removed"
"$tools/write_limit" --keep "$tmp/tree" "$tmp/out" > /dev/null && ok || bad "write_limit --keep"
[ "$("$tools/tree_hash" "$tmp/out")" = "$want" ] && ok || bad "written tree differs"
# Writing again over what is there would hide leftovers: refused, and kept.
"$tools/write_limit" "$tmp/tree" "$tmp/out" > /dev/null 2>&1 && bad "non-empty output accepted" || ok
[ -f "$tmp/out/top" ] && ok || bad "refused output was touched"

printf x >> "$tmp/out/a/zero"
[ "$("$tools/tree_hash" "$tmp/out")" != "$want" ] && ok || bad "one byte more not seen"
rm -rf "$tmp/out/empty"
printf '' > "$tmp/out/a/zero"
[ "$("$tools/tree_hash" "$tmp/out")" != "$want" ] && ok || bad "missing empty folder not seen"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
