#!/usr/bin/env bash
# mchsrv reaching its configuration centre, its user centre and its naming server over HTTPS:
# the substitutes serve HTTPS with a certificate of a private CA, which mchsrv verifies with the
# CA files of its settings (apollo_ca_file, uc_cfg.ca_file, nacos.ca_file); without them it
# refuses the certificate.
# And mchctl's TLS flags, through a TLS terminator (socat) in front of mchsrv.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin

tls=$STACK_DIR/tls
mkdir -p "$tls"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
for ca in ca other-ca; do
  openssl req -x509 -new "${ec[@]}" -days 1 -subj "/CN=e2e-$ca" -keyout "$tls/$ca.key" \
    -out "$tls/$ca.pem" 2>/dev/null
done
openssl req -new "${ec[@]}" -subj /CN=localhost -keyout "$tls/server.key" \
  -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial 1 \
  -days 1 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
served=(--tls-cert "$tls/server.pem" --tls-key "$tls/server.key")

mkdir -p "$STACK_DIR"
stack_start_mariadb
stack_start_nacos "${served[@]}"
stack_start_usercenter "${served[@]}"
stack_write_config
config=$(<"$STACK_DIR/apollo/server.yaml")
# The naming server's CA under a name of its own, so that the steps below that change the user
# centre's ca_file leave it alone.
cp "$tls/ca.pem" "$tls/nacos-ca.pem"
printf '%s\n' "${config//port: $NACOS_PORT/port: $NACOS_PORT
  scheme: https
  ca_file: \"$tls/nacos-ca.pem\"}" >"$STACK_DIR/apollo/server.yaml"
stack_https_usercenter "$tls/ca.pem"
expect_contains "uc_cfg over https" "url: \"https://127.0.0.1:$UC_PORT\"" \
  "$(<"$STACK_DIR/apollo/server.yaml")"
stack_start_apollo "${served[@]}"

expect_contains "configuration centre speaks HTTPS only" "000" \
  "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$APOLLO_PORT/configs/merchant/default/server.yaml" || true)"

# Started as stack_spawn_mchsrv does, with the configuration centre's https:// address, and
# the command that runs it (default: mchsrv itself).
spawn_mchsrv() {  # apollo_ca_file, [command...]
  stack_mchsrv_env
  export apollo_ip=https://127.0.0.1:$APOLLO_PORT apollo_ca_file=$1
  shift
  local command=("$@")
  [ ${#command[@]} -gt 0 ] || command=("$E2E_BIN/mchsrv")
  (cd "$STACK_DIR" && exec "${command[@]}" >"$STACK_DIR/mchsrv.out" 2>"$STACK_DIR/mchsrv.err") &
  MCHSRV_PID=$!
}

# The system's store does not know the private CA: mchsrv cannot read its settings.
spawn_mchsrv ""
mchsrv_wait 20
expect_eq "unknown CA ends mchsrv" 2 "$MCHSRV_STATUS"
expect_contains "unknown CA named" "SSL certificate problem" \
  "$(cat "$STACK_DIR/mchsrv.out" "$STACK_DIR/mchsrv.err")"

# A machine without the system's store (no ca-certificates): the error says so and names the
# ways out. mchsrv runs in a mount namespace of its own where /etc/ssl/certs is empty.
empty_store=(unshare -m -- sh -c 'mount -t tmpfs none /etc/ssl/certs && exec "$0"'
  "$E2E_BIN/mchsrv")
spawn_mchsrv "" "${empty_store[@]}"
mchsrv_wait 20
expect_eq "no system store ends mchsrv" 2 "$MCHSRV_STATUS"
missing_store="the system's CA store is missing: install ca-certificates, or set"
expect_contains "no system store named" \
  "($missing_store apollo_ca_file (ca_file in apollo.json))" \
  "$(cat "$STACK_DIR/mchsrv.out" "$STACK_DIR/mchsrv.err")"

spawn_mchsrv "$tls/ca.pem"
mchsrv_ready
expect_contains "settings read over HTTPS" '"name":"acme","secret":"acme-secret"' \
  "$(call GetMchInfo '{"name":"acme"}')"
out=$(call Login '{"userName":"alice","passWord":"alice-local-pass"}')
expect_contains "Login through the HTTPS user centre" '"userName":"alice","nickName":"Alice"' "$out"
token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$out")
expect_contains "Login with the password on standard input" '"userName":"alice"' \
  "$(printf 'alice-local-pass\n' | call --password-file - Login '{"userName":"alice"}')"
expect_contains "registered in the naming server over HTTPS" "\"port\":$STACK_RPC_PORT" \
  "$(curl -s --cacert "$tls/ca.pem" \
    "https://127.0.0.1:$NACOS_PORT/nacos/v1/ns/instance/list?serviceName=merchant")"
expect_contains "mchctl lists the instances over HTTPS" ":$STACK_RPC_PORT" \
  "$("$E2E_BIN/mchctl" --registry "https://127.0.0.1:$NACOS_PORT" --registry-ca "$tls/ca.pem" \
    instances 2>&1 || true)"
expect_contains "mchctl verifies the naming server" "SSL certificate problem" \
  "$("$E2E_BIN/mchctl" --registry "https://127.0.0.1:$NACOS_PORT" instances 2>&1 || true)"
expect_contains "token login through the HTTPS user centre" "\"token\":\"$token\"" \
  "$(call Login "{\"token\":\"$token\"}")"

# mchctl over TLS: socat ends TLS in front of mchsrv's plain port with the server certificate.
socat OPENSSL-LISTEN:9443,bind=127.0.0.1,reuseaddr,fork,verify=0,cert="$tls/server.pem",key="$tls/server.key" \
  "TCP:$E2E_ADDR:$STACK_RPC_PORT" 2>"$STACK_DIR/socat.err" &
STACK_PIDS+=($!)
tls_call() { "$E2E_BIN/mchctl" --addr 127.0.0.1:9443 "$@" 2>&1 || true; }
eventually_contains 10 '"name":"acme"' tls_call --tls-ca "$tls/ca.pem" GetMchInfo '{"name":"acme"}'
expect_eq "mchctl refuses a server of another CA" \
  "tarvel.client: tls with 127.0.0.1:9443: certificate verify failed: unable to get local issuer certificate" \
  "$(tls_call --tls-ca "$tls/other-ca.pem" ping)"
expect_eq "mchctl checks the server name" \
  "tarvel.client: tls with 127.0.0.1:9443: certificate verify failed: hostname mismatch" \
  "$(tls_call --tls-ca "$tls/ca.pem" --tls-server-name other.test ping)"

# A user-centre CA file of another CA: Login fails, naming the reason.
# (Published by SIGHUP: stack_put_config's PUT speaks plain HTTP.)
config=$(<"$STACK_DIR/apollo/server.yaml")
printf '%s\n' "${config//ca_file: \"$tls\/ca.pem\"/ca_file: \"$tls\/other-ca.pem\"}" \
  >"$STACK_DIR/apollo/server.yaml"
kill -HUP "$(cat "$STACK_DIR/apollo.pid")"
eventually_contains 20 "SSL certificate problem" \
  call Login '{"userName":"alice","passWord":"alice-local-pass"}'

# The user centre's error on a machine without the system's store names uc_cfg.ca_file.
kill -TERM "$MCHSRV_PID"
mchsrv_wait 20
printf '%s\n' "${config//ca_file: \"$tls\/ca.pem\"/ca_file: \"\"}" >"$STACK_DIR/apollo/server.yaml"
kill -HUP "$(cat "$STACK_DIR/apollo.pid")"
eventually_contains 10 'ca_file: \"\"' curl -s \
  --cacert "$tls/ca.pem" "https://127.0.0.1:$APOLLO_PORT/configs/merchant/default/server.yaml"
spawn_mchsrv "$tls/ca.pem" "${empty_store[@]}"
mchsrv_ready
eventually_contains 20 "($missing_store uc_cfg.ca_file)" \
  call Login '{"userName":"alice","passWord":"alice-local-pass"}'
