# Sourced by the benchmark scripts: need_packages PACKAGE... installs the Debian packages that
# are missing (checked with dpkg-query, as scripts/install-deps does).
need_packages() {
  local missing=() p status
  for p in "$@"; do
    # A here-string, not a pipe: under pipefail, grep -q quitting early would fail dpkg-query.
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    grep -q "install ok installed" <<<"$status" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# machine_line: cores, CPU model, load average and the source's commit, for the head of a result.
machine_line() {
  local here commit dirty=""
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  commit=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
  [ -n "$(git -C "$here" status --porcelain --untracked-files=no 2>/dev/null)" ] &&
    dirty=" with uncommitted changes"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //');" \
       "load average $(cut -d' ' -f1-3 /proc/loadavg); source $commit$dirty; $(date -u +%F)"
}
