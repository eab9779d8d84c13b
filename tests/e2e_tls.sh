#!/usr/bin/env bash
# mchsrv with mutual TLS on its RPC port and its user centre over HTTPS: three instances behind
# the naming server, called by name through mchctl's balancing client over TLS, share the calls
# and fail none; the caller's certificate name is in the service log's entries; a plain caller,
# one without a client certificate, one of another CA and one outside tls_allowed_clients are
# refused.
source "$(dirname "$0")/e2e_lib.sh"
e2e_begin

tls=$STACK_DIR/tls
stack_make_tls "$tls" "$E2E_ADDR"
served=(--tls-cert "$tls/server.pem" --tls-key "$tls/server.key")
stack_start_mariadb
stack_start_nacos
stack_start_usercenter "${served[@]}"
stack_write_config
stack_https_usercenter "$tls/ca.pem"
stack_start_apollo
stack_tls_config "$tls"

declare -A pid
for k in 1 2 3; do
  stack_spawn_instance "$k" $((9740 + k))
  pid[$k]=$STACK_INSTANCE_PID
done
for k in 1 2 3; do
  STACK_RPC_PORT=$((9740 + k)) stack_wait_mchsrv "$E2E_ADDR" "${pid[$k]}" ||
    fail "instance $k did not start serving over TLS"
done
for k in 1 2 3; do
  for _ in $(seq 200); do nacos_hosts | grep -q "\"port\":$((9740 + k))" && break; sleep 0.1; done
done

mchctl() { "$E2E_BIN/mchctl" "$@" 2>&1 || true; }
first=(--addr "$E2E_ADDR:9741")
instance_log() { cat "$STACK_DIR/mchsrv-$1.out" "$STACK_DIR/mchsrv-$1.err" 2>/dev/null; }

out=$(mchctl --registry "127.0.0.1:$NACOS_PORT" "${STACK_MCHCTL_TLS[@]}" --repeat 300 \
  --concurrency 4 GetMchInfo '{"name":"acme"}')
echo "$out"
expect_contains "balanced calls over TLS" "calls 300, succeeded 300, failed 0" "$out"
for k in 1 2 3; do
  expect_contains "instance $k served" "$E2E_ADDR:$((9740 + k))  " "$out"
done

expect_contains "Login over TLS through the HTTPS user centre" '"userName":"alice"' \
  "$(mchctl "${first[@]}" "${STACK_MCHCTL_TLS[@]}" Login \
    '{"userName":"alice","passWord":"alice-local-pass"}')"
mchctl "${first[@]}" "${STACK_MCHCTL_TLS[@]}" GetMchInfo '{"name":"nobody"}' >/dev/null
eventually_contains 10 '"peer":"mchctl"' instance_log 1

# A client certificate of the stack's CA whose name is not in tls_allowed_clients.
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=intruder \
  -keyout "$tls/intruder.key" -out "$tls/intruder.csr" 2>/dev/null
openssl x509 -req -in "$tls/intruder.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial 7 \
  -days 1 -out "$tls/intruder.pem" 2>/dev/null
stack_make_tls "$STACK_DIR/other-tls"

expect_not_contains "plain caller refused" '"pong"' "$(mchctl "${first[@]}" ping)"
eventually_contains 10 "is not TLS" instance_log 1
expect_not_contains "caller without a certificate refused" '"name":"acme"' \
  "$(mchctl "${first[@]}" --tls-ca "$tls/ca.pem" GetMchInfo '{"name":"acme"}')"
eventually_contains 10 "peer did not return a certificate" instance_log 1
expect_not_contains "caller of another CA refused" '"name":"acme"' \
  "$(mchctl "${first[@]}" --tls-ca "$tls/ca.pem" --tls-cert "$STACK_DIR/other-tls/mchctl.pem" \
    --tls-key "$STACK_DIR/other-tls/mchctl.key" GetMchInfo '{"name":"acme"}')"
eventually_contains 10 "unable to get local issuer certificate" instance_log 1
expect_not_contains "caller outside tls_allowed_clients refused" '"name":"acme"' \
  "$(mchctl "${first[@]}" --tls-ca "$tls/ca.pem" --tls-cert "$tls/intruder.pem" \
    --tls-key "$tls/intruder.key" GetMchInfo '{"name":"acme"}')"
eventually_contains 10 "client intruder is not allowed" instance_log 1
