#!/usr/bin/env bash
# Builds the Debian package and checks it: its file name, its files (and nothing else), its
# Depends, the systemd unit through `systemd-analyze verify`, and the packaged gateway,
# extracted with `dpkg-deb -x`, answering a chat completion through the mock upstream.
# Run by the test command; needs what scripts/setup-test.sh installs (help2man, dpkg-dev,
# systemd).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${TARVO_PACKAGE_BUILD_DIR:-build-package}

fail() {
  echo "package test: $*" >&2
  exit 1
}

TARVO_BUILD_DIR=$dir TARVO_BUILD_TYPE=RelWithDebInfo \
  TARVO_BUILD_TARGETS="tarvo-gateway tarvo-captures tarvo-mock-upstream man_pages" \
  bash scripts/build.sh -DTARVO_TESTS=OFF -DTARVO_BENCH=OFF
(cd "$dir" && cpack -G DEB >/dev/null)

version=$("$dir/tarvo-gateway" --version | awk '{print $2}')
deb=$dir/tarvo-gateway_${version}_amd64.deb
[[ -f $deb ]] || fail "no $deb"
echo "package test: $deb"

expected=$(sort <<'LIST'
./etc/tarvo-gateway/environment
./usr/bin/tarvo-captures
./usr/bin/tarvo-gateway
./usr/lib/systemd/system/tarvo-gateway.service
./usr/lib/sysusers.d/tarvo-gateway.conf
./usr/share/man/man1/tarvo-captures.1.gz
./usr/share/man/man1/tarvo-gateway.1.gz
LIST
)
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)
[[ $files == "$expected" ]] || fail "files differ from the expected list:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
grep -q '^-rw------- root/root .* ./etc/tarvo-gateway/environment$' <<<"$listing" ||
  fail "the settings file is not root's alone (0600)"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libsodium23 libpcre2-8-0 libfmt9 libstdc++6; do
  grep -qw "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

root=$(mktemp -d -t tarvo-package.XXXXXX)
mock_out=$(mktemp -t tarvo-mock.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$root" "$mock_out"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
for script in postinst prerm postrm conffiles; do
  [[ -f $root/DEBIAN/$script ]] || fail "the package has no $script"
done

# The unit as systemd reads it on this machine, its ExecStart pointed at the extracted program
# (verify checks that the program exists); its man page is checked below.
unit_dir=$root/verify
mkdir -p "$unit_dir"
sed "s|/usr/bin/tarvo-gateway|$root/usr/bin/tarvo-gateway|" \
  "$root/usr/lib/systemd/system/tarvo-gateway.service" >"$unit_dir/tarvo-gateway.service"
verify=$(systemd-analyze verify --man=no "$unit_dir/tarvo-gateway.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify says: $verify"

man -l "$root/usr/share/man/man1/tarvo-gateway.1.gz" 2>/dev/null | grep -q -- '--upstream' ||
  fail "the gateway's man page does not show its flags"

"$dir/tarvo-mock-upstream" --port 0 >"$mock_out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$mock_out" && break; sleep 0.1; done
mock_port=$(sed -n 's/.*listening 127.0.0.1:\([0-9]*\).*/\1/p' "$mock_out")
[[ -n $mock_port ]] || fail "the mock upstream did not start: $(cat "$mock_out")"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$root/usr/bin/tarvo-gateway" --upstream "http://127.0.0.1:$mock_port/v1" --no-capture \
  --port "$port" >/dev/null 2>&1 &
pids+=($!)
answer=""
for _ in $(seq 100); do
  answer=$(curl -sf "http://127.0.0.1:$port/v1/chat/completions" -H 'content-type: application/json' \
    -d '{"model":"m","messages":[{"role":"user","content":"hi"}]}' 2>/dev/null) && break
  sleep 0.1
done
grep -q '"choices"' <<<"$answer" || fail "the packaged gateway did not answer: $answer"
echo "package test: ok"
