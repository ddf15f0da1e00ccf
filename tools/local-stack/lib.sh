# Shared shell functions of the local-stack scripts (sourced, not run).

LS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LS_ROOT=$(cd "$LS_DIR/../.." && pwd)
LS_BUILD=${BUILD_DIR:-$LS_ROOT/build}
case "$LS_BUILD" in /*) ;; *) LS_BUILD=$LS_ROOT/$LS_BUILD ;; esac

ls_log() { printf '%s\n' "[$(basename "$0")] $*" >&2; }
ls_die() { ls_log "$*"; exit 1; }

# A TCP port that is free on 127.0.0.1 right now.
ls_free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

# ls_wait_line FILE REGEX SECONDS [PID]: waits until FILE holds a line that
# matches REGEX and prints the first such line. Fails when PID ends first or
# the time is up.
ls_wait_line() {
  local file=$1 re=$2 secs=$3 pid=${4:-} i line
  for ((i = 0; i < secs * 10; i++)); do
    if [[ -f "$file" ]] && line=$(grep -m1 -E "$re" "$file"); then
      printf '%s\n' "$line"
      return 0
    fi
    if [[ -n "$pid" ]] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# ls_field LINE KEY: the value of KEY=value in a "ready ..." line.
ls_field() {
  local kv
  for kv in $1; do
    [[ "$kv" == "$2="* ]] && { printf '%s\n' "${kv#*=}"; return 0; }
  done
  return 1
}

# A built program of the project, or an error that says how to build it.
ls_program() {
  local path=$LS_BUILD/$1
  [[ -x "$path" ]] || ls_die "missing $path: build first (cmake --build ${LS_BUILD#"$LS_ROOT"/})"
  printf '%s\n' "$path"
}

# Pieces started by a driver script (scripts/local-stack, bench/suite/run).
# ls_start_piece DIR NAME COMMAND...: runs a piece in a session (process
# group) of its own with its output in DIR/NAME.out and DIR/NAME.err, waits
# for its "ready" line and leaves it in LS_READY. Must not run in a command
# substitution: the piece has to be a child of the calling shell.
LS_PIECES=()
LS_READY=
ls_start_piece() {
  local dir=$1 name=$2 i pid
  shift 2
  setsid "$@" >"$dir/$name.out" 2>"$dir/$name.err" </dev/null &
  pid=$!
  LS_PIECES+=("$pid")
  for ((i = 0; i < 600; i++)); do
    if LS_READY=$(grep -m1 '^ready ' "$dir/$name.out" 2>/dev/null); then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/$name.err" >&2
  ls_log "$name did not start"
  return 1
}

# Stops every started piece, last started first (SIGTERM to its process
# group, SIGKILL after ten seconds), and waits for them.
ls_stop_pieces() {
  local i pid
  for ((i = ${#LS_PIECES[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${LS_PIECES[i]}" 2>/dev/null || true
  done
  for pid in "${LS_PIECES[@]}"; do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  LS_PIECES=()
}

# Fills the local-stack configuration template (config.yaml.in) from the
# ready lines of the pieces: ls_render_config DB KAFKA ACCOUNT > FILE
# LS_METRICS_ADDR (host:port), when set, is where the metrics listener
# listens: it replaces `listen` of the `metrics` section, and fills
# @METRICS_LISTEN@ (or @METRICS_HOST@ and @METRICS_PORT@) where the template
# has them. Unset, the template's own address stays.
ls_render_config() {
  local metrics=${LS_METRICS_ADDR:-}
  local metrics_host= metrics_port=
  if [[ "$metrics" == *:* ]]; then metrics_host=${metrics%:*} metrics_port=${metrics##*:}; fi
  sed -e "s|@METRICS_LISTEN@|$metrics|" \
      -e "s|@METRICS_HOST@|$metrics_host|" \
      -e "s|@METRICS_PORT@|$metrics_port|" \
      -e "s|@KAFKA_BROKERS@|$(ls_field "$2" brokers)|" \
      -e "s|@DB_PORT@|$(ls_field "$1" port)|" \
      -e "s|@DB_USER@|$(ls_field "$1" user)|" \
      -e "s|@DB_PASS@|$(ls_field "$1" pass)|" \
      -e "s|@HULVO_PORT@|$(ls_field "$3" port)|" \
      -e "s|@HULVO_APPID@|$(ls_field "$3" appid)|" \
      -e "s|@HULVO_AUTHKEY@|$(ls_field "$3" authkey)|" \
      "$LS_DIR/config.yaml.in" |
    awk -v addr="$metrics" '
      /^[^ \t#]/ { in_metrics = ($0 ~ /^metrics:[ \t]*(#.*)?$/) }
      in_metrics && addr != "" && /^[ \t]+listen:/ {
        match($0, /^[ \t]+/); $0 = substr($0, 1, RLENGTH) "listen: \"" addr "\""
      }
      { print }'
}

# The address to scrape the metrics listener of a rendered configuration at:
# `listen` of its `metrics` section, with a wildcard or empty host read as
# 127.0.0.1. Prints nothing when the section or the setting is absent or
# empty (the endpoint is off). ls_metrics_addr FILE
ls_metrics_addr() {
  local listen host port
  listen=$(awk '
    /^[^ \t#]/ { in_metrics = ($0 ~ /^metrics:[ \t]*(#.*)?$/) }
    in_metrics && /^[ \t]+listen:/ {
      sub(/^[ \t]+listen:[ \t]*/, ""); sub(/[ \t]+#.*$/, ""); sub(/[ \t]+$/, "")
      gsub(/^["\047]|["\047]$/, ""); print; exit
    }' "$1")
  [[ -n "$listen" && "$listen" == *:* ]] || return 0
  host=${listen%:*} port=${listen##*:}
  case "$host" in ''|0.0.0.0|'[::]'|'::'|'*') host=127.0.0.1 ;; esac
  printf '%s:%s\n' "$host" "$port"
}
