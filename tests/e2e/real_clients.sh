#!/usr/bin/env bash
# Real clients against the real binary on 127.0.0.1: curl downloads every file byte for byte,
# wget mirrors the tree, Python's urllib reads a listing, Python's http.client and Node's http
# read a HEAD answer and the answer after it on one connection.
# Usage: real_clients.sh path/to/dorvale path/to/end_with_parent
set -euo pipefail
binary=$1
end_with_parent=$2
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# A signal (Ctrl+C, a runner's time-out) ends the script through exit, so cleanup runs.
trap 'exit 130' INT
trap 'exit 143' TERM

tree=$work/tree
mkdir -p "$tree/sub/deeper" "$tree/with blank"
printf 'hello\n' >"$tree/a.txt"
printf 'blank' >"$tree/a b.txt"
printf 'plus' >"$tree/a+b.txt"
printf 'accent' >"$tree/caf$(printf '\xc3\xa9').txt"
printf 'percent' >"$tree/100%.txt"
: >"$tree/empty.txt"
printf '<p>page</p>' >"$tree/sub/page.html"
head -c 300000 /dev/urandom >"$tree/sub/deeper/random.bin"
printf 'inner' >"$tree/with blank/inner.txt"

# A port below the ephemeral range, where the outgoing connections of tests running beside this
# one never land between the server's probe and its bind (-p:0 would take one from that range);
# the server moves on from it if it is taken, and the banner says where it went.
first_port=$((10000 + RANDOM % 22000))
# The output files are there before the server is: the background job opens them only once it
# runs, which on a busy machine can be after the first look for the banner.
: >"$work/stdout"
: >"$work/stderr"
# The server dies with this shell, however the shell ends (SIGKILL runs no trap).
"$end_with_parent" $$ "$binary" -a:127.0.0.1 "-p:$first_port" "$tree" >"$work/stdout" 2>"$work/stderr" &
server=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's|^Address: *http://127.0.0.1:\([0-9]*\)/ $|\1|p' "$work/stdout")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "no banner"; cat "$work/stderr"; exit 1; }
# The banner comes before the server binds.
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
base=http://127.0.0.1:$port

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# curl: every file, its path percent-encoded as a browser would.
while IFS= read -r -d '' file; do
  relative=${file#"$tree"/}
  encoded=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$relative")
  if ! curl -sf --max-time 10 -o "$work/got" "$base/$encoded"; then
    fail "curl $relative"
  elif ! cmp -s "$file" "$work/got"; then
    fail "curl $relative: different bytes"
  fi
done < <(find "$tree" -type f -print0)

# wget: a recursive mirror has every file; the listings it saves as index.html are ours.
mkdir "$work/mirror"
if ! (cd "$work/mirror" && timeout 60 wget -q -r -np -nH --restrict-file-names=nocontrol "$base/"); then
  fail "wget exited non-zero"
fi
if ! diff -r -x index.html "$tree" "$work/mirror" >"$work/diff"; then
  fail "wget mirror differs"
  cat "$work/diff"
fi

# Python's urllib reads a listing.
if ! python3 - "$base/with%20blank/" <<'PY'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=10) as answer:
    page = answer.read().decode("utf-8")
    assert answer.status == 200, answer.status
    assert "<title>Index of /with blank/</title>" in page, page[:300]
    assert '<a href="/with%20blank/inner.txt">' in page, page
PY
then
  fail "urllib listing"
fi

# Python's http.client: HEAD then GET on one kept connection, and two requests in HTTP/1.0,
# whose connection the server closes and says so.
if ! timeout 20 python3 - "$port" <<'PY'
import http.client, sys
port = int(sys.argv[1])
kept = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
kept.request("HEAD", "/a.txt")
head = kept.getresponse()
assert head.status == 501 and head.read() == b"", head.status
kept.request("GET", "/a.txt")
assert kept.getresponse().read() == b"hello\n"
http.client.HTTPConnection._http_vsn, http.client.HTTPConnection._http_vsn_str = 10, "HTTP/1.0"
old = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for _ in range(2):
    old.request("GET", "/a.txt")
    assert old.getresponse().read() == b"hello\n"
PY
then
  fail "http.client HEAD then GET, or HTTP/1.0 twice"
fi

# Node's http: HEAD then GET through one kept-alive socket.
if ! timeout 20 node - "$base/a.txt" <<'JS'
const http = require("http");
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const ask = (method) => new Promise((resolve, reject) => {
  http.request(process.argv[2], { method, agent }, (answer) => {
    let body = "";
    answer.on("data", (piece) => (body += piece));
    answer.on("end", () => resolve([answer.statusCode, body]));
  }).on("error", reject).end();
});
(async () => {
  const [headStatus, headBody] = await ask("HEAD");
  const [getStatus, getBody] = await ask("GET");
  if (headStatus !== 501 || headBody !== "" || getStatus !== 200 || getBody !== "hello\n") {
    throw new Error(`${headStatus} ${JSON.stringify(headBody)} ${getStatus} ${getBody}`);
  }
  agent.destroy();
})().catch((error) => { console.error(error.message); process.exit(1); });
JS
then
  fail "node http HEAD then GET"
fi

if [ "$failures" -ne 0 ]; then
  echo "0 passed, $failures failed"
  exit 1
fi
echo "real clients: curl, wget, urllib, http.client and node agree"
