# shellcheck shell=bash
# The local stack of the merchant service: a private MariaDB server with the schema and the
# sample rows, the three devstack substitutes (configuration centre, user centre, naming
# service) on loopback ports, and the configuration document that points mchsrv at them.
# Sourced by scripts/run-local, scripts/bench-mchsrv and the end-to-end tests.
#
# Set before use: STACK_ROOT (the source tree), STACK_BIN (the built programs) and STACK_DIR
# (a private working directory; keep its path short, MariaDB's socket lives in it).
#
# After stack_start, these hold the stack's addresses: MARIADB_HOST/PORT/USER/PASSWORD/DATABASE,
# NACOS_PORT, UC_PORT, APOLLO_PORT; stack_mchsrv_env exports the apollo_* variables of mchsrv.

STACK_PIDS=()
STACK_MCHCTL_TLS=()  # mchctl's TLS flags for the stack's mchsrv; set by stack_tls_config
# Settings of the next stack_write_config.
: "${STACK_RPC_PORT:=9720}"
: "${STACK_LOG_LEVEL:=info}"
: "${STACK_LOG_FILE:=}"
: "${STACK_METRICS_ADDR:=}"  # empty: no metrics endpoint

# Waits (up to 15 s) until the first line of FILE is a port number and prints it; fails when
# process PID ends first.
stack_wait_port() {
  local file=$1 pid=$2 line
  for _ in $(seq 150); do
    line=$(head -n 1 "$file" 2>/dev/null || true)
    if [[ $line =~ ^[0-9]+$ ]]; then
      echo "$line"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "stack: $(basename "$file" .out) did not start:" >&2
  cat "${file%.out}.err" >&2 2>/dev/null || true
  return 1
}

# Starts `command...` in the background as NAME (output in STACK_DIR/NAME.out and .err) and
# sets the variable VAR to the port it announces on its first output line.
stack_spawn() {
  local name=$1 var=$2 port
  shift 2
  "$@" >"$STACK_DIR/$name.out" 2>"$STACK_DIR/$name.err" &
  local pid=$!
  echo "$pid" >"$STACK_DIR/$name.pid"
  STACK_PIDS+=("$pid")
  port=$(stack_wait_port "$STACK_DIR/$name.out" "$pid") || return 1
  printf -v "$var" '%s' "$port"
}

# MariaDB keeps its temporary files in TMPDIR; a private one keeps servers of other stacks,
# which may reuse the same file names, out of its way.
stack_start_mariadb() {
  mkdir -p "$STACK_DIR/mariadb-tmp"
  TMPDIR=$STACK_DIR/mariadb-tmp "$STACK_ROOT/scripts/mariadb" start "$STACK_DIR/mariadb" \
    >"$STACK_DIR/mariadb.out"
  # shellcheck disable=SC1091
  source "$STACK_DIR/mariadb/env"
}

stack_start_nacos() {
  stack_spawn nacos NACOS_PORT "$STACK_BIN/devstack-nacos" --listen 127.0.0.1:0 "$@"
}

# `extra...` are passed on to devstack-usercenter (for example --delay-path and --delay-ms).
stack_start_usercenter() {
  UC_KEY=${UC_KEY:-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')}
  DEVSTACK_USERCENTER_KEY=$UC_KEY stack_spawn usercenter UC_PORT \
    "$STACK_BIN/devstack-usercenter" --listen "127.0.0.1:${UC_LISTEN_PORT:-0}" --app merchant \
    --seed "$STACK_ROOT/tools/devstack/usercenter/sample_seed.json" "$@"
}

# `extra...` are passed on to devstack-apollo (for example --hold-ms).
stack_start_apollo() {
  mkdir -p "$STACK_DIR/apollo"
  [ -f "$STACK_DIR/apollo/server.yaml" ] || stack_write_config
  stack_spawn apollo APOLLO_PORT "$STACK_BIN/devstack-apollo" \
    --listen "127.0.0.1:${APOLLO_LISTEN_PORT:-0}" --dir "$STACK_DIR/apollo" --app-id merchant \
    "$@"
}

# Writes STACK_DIR/apollo/server.yaml from the sample, with the stack's addresses and the
# STACK_RPC_PORT, STACK_LOG_LEVEL, STACK_LOG_FILE and STACK_METRICS_ADDR settings. It holds
# secrets: owner only.
stack_write_config() {
  local text
  text=$(<"$STACK_ROOT/tools/devstack/local/server.yaml")
  # The replacements are literal texts.
  shopt -u patsub_replacement 2>/dev/null || true
  text=${text//@RPC_PORT@/$STACK_RPC_PORT}
  text=${text//@MYSQL_ADDR@/${MARIADB_HOST:-127.0.0.1}:${MARIADB_PORT:-3306}}
  text=${text//@MYSQL_USER@/${MARIADB_USER:-merchant}}
  text=${text//@MYSQL_PASSWORD@/${MARIADB_PASSWORD:-}}
  text=${text//@MYSQL_DB@/${MARIADB_DATABASE:-merchant}}
  text=${text//@NACOS_PORT@/${NACOS_PORT:-8848}}
  text=${text//@LOG_FILE@/$STACK_LOG_FILE}
  text=${text//@LOG_LEVEL@/$STACK_LOG_LEVEL}
  text=${text//@UC_URL@/http://127.0.0.1:${UC_PORT:-0}}
  text=${text//@UC_KEY@/${UC_KEY:-}}
  text=${text//@METRICS_ADDR@/$STACK_METRICS_ADDR}
  stack_put_config "$text"
}

# Replaces the configuration document with TEXT (atomically) and, when the configuration
# centre runs, publishes it as the new release before returning.
stack_put_config() {
  local file=$STACK_DIR/apollo/server.yaml
  mkdir -p "$STACK_DIR/apollo"
  (umask 077 && printf '%s\n' "$1" >"$file.new")
  mv "$file.new" "$file"
  if [ -n "${APOLLO_PORT:-}" ] && stack_running apollo; then
    curl -sf -X PUT --data-binary "@$file" \
      "http://127.0.0.1:$APOLLO_PORT/admin/namespaces/server.yaml" >/dev/null
  fi
}

# True while the program started as NAME runs.
stack_running() {
  [ -f "$STACK_DIR/$1.pid" ] && kill -0 "$(cat "$STACK_DIR/$1.pid")" 2>/dev/null
}

stack_mchsrv_env() {
  export apollo_appid=merchant apollo_cluster=default apollo_namespaces=server.yaml
  export apollo_ip=127.0.0.1:$APOLLO_PORT apollo_tagname=yaml apollo_onenamespacemode=
}

# Starts mchsrv in the background in STACK_DIR with the apollo_* environment (its output in
# STACK_DIR/mchsrv.out and .err) and sets STACK_MCHSRV_PID.
stack_spawn_mchsrv() {
  stack_mchsrv_env
  (cd "$STACK_DIR" && exec "$STACK_BIN/mchsrv" >"$STACK_DIR/mchsrv.out" 2>"$STACK_DIR/mchsrv.err") &
  STACK_MCHSRV_PID=$!
}

# Starts one more mchsrv, instance K, on rpc port PORT (and metrics_addr METRICS_ADDR, none
# when empty or absent), in the background (output in STACK_DIR/mchsrv-K.out and .err, its pid
# in STACK_DIR/mchsrv-K.pid, working directory STACK_DIR/instance-K) and sets
# STACK_INSTANCE_PID; stack_stop stops it. mchsrv takes every setting from the configuration
# centre, so the instance gets a centre of its own (apollo-K) serving the stack's document with
# only rpc_port and metrics_addr changed: STACK_DIR/instance-K/apollo/server.yaml;
# stack_follow_config keeps it up to date. Needs stack_start first.
stack_spawn_instance() {
  local k=$1 port=$2 metrics_addr=${3:-} dir=$STACK_DIR/instance-$1 apollo_port
  mkdir -p "$dir/apollo"
  (umask 077 && stack_instance_document "$(<"$STACK_DIR/apollo/server.yaml")" "$port" \
    "$metrics_addr" >"$dir/apollo/server.yaml")
  stack_spawn "apollo-$k" apollo_port "$STACK_BIN/devstack-apollo" --listen 127.0.0.1:0 \
    --dir "$dir/apollo" --app-id merchant
  STACK_INSTANCES+=("$k $port $apollo_port $metrics_addr")
  stack_respawn_instance "$k"
}
STACK_INSTANCES=()  # "K PORT APOLLO_PORT METRICS_ADDR" of each stack_spawn_instance

# Starts the mchsrv of instance K of stack_spawn_instance again, once the earlier one has ended
# (a rolling restart), with the same centre, files and output (appended); sets
# STACK_INSTANCE_PID.
stack_respawn_instance() {
  local k=$1 entry n port apollo_port metrics_addr
  for entry in "${STACK_INSTANCES[@]}"; do
    read -r n port apollo_port metrics_addr <<<"$entry"
    [ "$n" = "$k" ] && break
  done
  stack_mchsrv_env
  (cd "$STACK_DIR/instance-$k" && apollo_ip=127.0.0.1:$apollo_port exec "$STACK_BIN/mchsrv" \
    >>"$STACK_DIR/mchsrv-$k.out" 2>>"$STACK_DIR/mchsrv-$k.err") &
  STACK_INSTANCE_PID=$!
  echo "$STACK_INSTANCE_PID" >"$STACK_DIR/mchsrv-$k.pid"
  STACK_PIDS+=("$STACK_INSTANCE_PID")
}

# The configuration document TEXT with rpc_port PORT and metrics_addr METRICS_ADDR.
stack_instance_document() {
  sed -e "s/^rpc_port: .*/rpc_port: $2/" -e "s/^metrics_addr: .*/metrics_addr: \"$3\"/" <<<"$1"
}

# In the background, until the calling shell ends: publishes each new release of the stack's
# document (made with SIGHUP to the stack's configuration centre, or PUT to it) to the centre of
# every instance of stack_spawn_instance, with the instance's rpc_port and metrics_addr, within
# about half a second; so that a live change reaches every instance, not only the first.
stack_follow_config() {
  local caller=$$
  (
    local last text entry k port apollo_port metrics_addr all_sent
    last=$(<"$STACK_DIR/apollo/server.yaml")
    while kill -0 "$caller" 2>/dev/null; do
      sleep 0.5
      text=$(curl -sf --max-time 2 "http://127.0.0.1:$APOLLO_PORT/admin/namespaces/server.yaml") ||
        continue
      [ "$text" != "$last" ] || continue
      all_sent=1
      for entry in "${STACK_INSTANCES[@]}"; do
        read -r k port apollo_port metrics_addr <<<"$entry"
        (umask 077 && stack_instance_document "$text" "$port" "$metrics_addr" \
          >"$STACK_DIR/instance-$k/apollo/server.yaml")
        curl -sf --max-time 2 -X PUT --data-binary "@$STACK_DIR/instance-$k/apollo/server.yaml" \
          "http://127.0.0.1:$apollo_port/admin/namespaces/server.yaml" >/dev/null || all_sent=
      done
      [ -z "$all_sent" ] || last=$text
    done
  ) &
  STACK_PIDS+=("$!")
}

# Waits (up to 20 s) until mchsrv, process PID, answers a ping at HOST on STACK_RPC_PORT; fails
# when it ends first or never answers.
stack_wait_mchsrv() {
  local host=$1 pid=$2
  for _ in $(seq 200); do
    "$STACK_BIN/mchctl" --addr "$host:$STACK_RPC_PORT" "${STACK_MCHCTL_TLS[@]}" --timeout 1s ping \
      >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# For use inside a network namespace of its own (unshare -n): brings loopback up and adds a veth
# pair whose first end carries ADDR/24, so that mchsrv, which listens on the host's first
# non-loopback IPv4 address, listens on ADDR and no traffic leaves the namespace.
stack_netns_network() {
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add "$1/24" dev v0
  ip link set v0 up
  ip link set v1 up
}

# The whole stack, in the order mchsrv needs it.
stack_start() {
  mkdir -p "$STACK_DIR"
  stack_start_mariadb
  stack_start_nacos
  stack_start_usercenter
  stack_write_config
  stack_start_apollo
}

# stack_wait_gone PID TENTHS: success once PID no longer runs, within TENTHS tenths of a second.
stack_wait_gone() {
  local _
  for _ in $(seq "$2"); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

# Stops what an earlier stack in STACK_DIR left running because its runner was killed before it
# could stop it: each process named by a STACK_DIR/*.pid file that still runs a program of
# STACK_BIN. Says on standard error what it stops and that a MariaDB server left running is
# reused (scripts/mariadb start takes it over). Removes the pid files.
stack_stop_leftovers() {
  local file pid exe bin
  bin=$(cd "$STACK_BIN" && pwd -P)
  for file in "$STACK_DIR"/*.pid; do
    [ -f "$file" ] || continue
    pid=$(<"$file")
    rm -f "$file"
    [[ $pid =~ ^[0-9]+$ ]] || continue
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    [ "${exe%/*}" = "$bin" ] || continue
    echo "stack: stopping ${exe##*/} (pid $pid), left running in $STACK_DIR by an earlier run" >&2
    kill "$pid" 2>/dev/null || continue
    # mchsrv's orderly stop takes its stop_delay_ms and at most its stop_timeout_ms (1 s and
    # 20 s by default); what still runs after that is killed. Either way the process is gone,
    # its ports free, before the next one starts.
    stack_wait_gone "$pid" 250 || { kill -KILL "$pid" 2>/dev/null; stack_wait_gone "$pid" 50; } ||
      true
  done
  if "$STACK_ROOT/scripts/mariadb" status "$STACK_DIR/mariadb" >/dev/null 2>&1; then
    echo "stack: the MariaDB server of an earlier run in $STACK_DIR still runs; reusing it" >&2
  fi
}

# Stops what stack_start started, newest first.
stack_stop() {
  local i
  for ((i = ${#STACK_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${STACK_PIDS[i]}" 2>/dev/null || true
  done
  for ((i = ${#STACK_PIDS[@]} - 1; i >= 0; i--)); do
    wait "${STACK_PIDS[i]}" 2>/dev/null || true
  done
  STACK_PIDS=()
  if [ -d "$STACK_DIR/mariadb" ]; then
    "$STACK_ROOT/scripts/mariadb" stop "$STACK_DIR/mariadb" >/dev/null 2>&1 || true
  fi
}

# Makes a private CA and the certificates of mutual TLS in DIR with the openssl command (ECDSA
# P-256, valid for 30 days): ca.pem, server.pem/server.key for mchsrv (CN merchant, names
# localhost, 127.0.0.1 and each further ADDRESS), mchctl.pem/mchctl.key for callers (CN mchctl)
# and the CA's key ca.key. Keys are owner only.
stack_make_tls() {  # dir, address...
  local dir=$1 sans="DNS:localhost,IP:127.0.0.1" address name cn
  shift
  for address in "$@"; do sans+=",IP:$address"; done
  mkdir -p "$dir"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  (
    umask 077
    openssl req -x509 -new "${ec[@]}" -days 30 -subj /CN=merchant-local-ca \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    for name in server mchctl; do
      cn=$([ "$name" = server ] && echo merchant || echo mchctl)
      openssl req -new "${ec[@]}" -subj "/CN=$cn" -keyout "$dir/$name.key" \
        -out "$dir/$name.csr" 2>/dev/null
      if [ "$name" = server ]; then
        printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$sans" >"$dir/$name.ext"
      else
        printf 'subjectAltName=DNS:mchctl\nextendedKeyUsage=clientAuth\n' >"$dir/$name.ext"
      fi
      openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -set_serial "$((RANDOM * 32768 + RANDOM))" -days 30 -extfile "$dir/$name.ext" \
        -out "$dir/$name.pem" 2>/dev/null
      rm -f "$dir/$name.csr" "$dir/$name.ext"
    done
  )
}

# Turns mutual TLS on in the stack's configuration document with DIR's files of
# stack_make_tls (only the client certificate names in ALLOWED, a YAML list, are let in; default
# [mchctl]), publishes it, and sets STACK_MCHCTL_TLS to mchctl's flags.
stack_tls_config() {  # dir [allowed]
  local dir=$1 allowed=${2:-[mchctl]} text
  text=$(<"$STACK_DIR/apollo/server.yaml")
  text+="
tls_mode: \"on\"
tls_cert_file: \"$dir/server.pem\"
tls_key_file: \"$dir/server.key\"
tls_client_ca_file: \"$dir/ca.pem\"
tls_allowed_clients: $allowed"
  stack_put_config "$text"
  STACK_MCHCTL_TLS=(--tls-ca "$dir/ca.pem" --tls-cert "$dir/mchctl.pem" --tls-key "$dir/mchctl.key")
}

# Points the stack's uc_cfg at the user centre over HTTPS (stack_start_usercenter given
# --tls-cert/--tls-key), verified with CA_FILE, and publishes the document.
stack_https_usercenter() {  # ca_file
  local config
  config=$(<"$STACK_DIR/apollo/server.yaml")
  config=${config//\"http:\/\/127.0.0.1:$UC_PORT\"/\"https:\/\/127.0.0.1:$UC_PORT\"
  ca_file: \"$1\"}
  stack_put_config "$config"
}
