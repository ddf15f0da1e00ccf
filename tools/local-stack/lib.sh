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
