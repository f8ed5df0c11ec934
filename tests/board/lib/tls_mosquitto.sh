# A mosquitto of the test's own in "$work": a TLS listener ($tls, mutual
# TLS with the certificates made here) and a plain one ($plain) for the
# checking subscriber; its pid goes into pids. start_broker starts it (again).
# Sourced first thing: skips the test (77) without mosquitto and openssl,
# makes $work, the current folder, and removes it and every pid in pids at
# the end.
PATH="$PATH:/usr/sbin:/sbin"
mosq=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$mosq" ] && command -v mosquitto_sub > /dev/null && command -v openssl > /dev/null || exit 77
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null && wait "$p" 2> /dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2> /dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
for who in server client; do
  openssl req "${ec[@]}" -keyout $who.key -out $who.csr -subj /CN=$who 2> /dev/null
  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $who.pem -days 2 \
    $([ $who = server ] && echo -extfile san.ext) 2> /dev/null
done
read -r tls plain < <(python3 -c 'import socket
s=[socket.socket() for _ in range(2)]
[x.bind(("127.0.0.1",0)) for x in s]
print(*[x.getsockname()[1] for x in s])')
cat > mosquitto.conf <<CONF
per_listener_settings true
user $(id -un)
listener $tls 127.0.0.1
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key
require_certificate true
allow_anonymous true
listener $plain 127.0.0.1
allow_anonymous true
log_dest stderr
log_type all
CONF
start_broker() {
  "$mosq" -c mosquitto.conf 2>> broker.log & pids+=($!)
  broker_pid=$!
  for _ in $(seq 100); do [ "$(grep -c running broker.log)" -ge "${1:-1}" ] && break; sleep 0.05; done
}
