#!/usr/bin/env bash
# Installs the missing Debian packages (clang and its fuzzing runtime among
# them, through tools/install-deps.sh), builds the libFuzzer targets into
# their own build folder and runs each one, one after the other, for
# SECONDS (default 60) on a copy of its seed inputs. The seeds in the
# repository are never written to.
#
#   tools/fuzz.sh [SECONDS [TARGET...]]
#
# Each target's inputs, findings and log go to <build>/fuzz-run/<target>/
# (corpus/, artifacts/, log). Ends non-zero, naming the target and the saved
# input, when any target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: tools/fuzz.sh [SECONDS [TARGET...]]" >&2; exit 2; }
shift $(($# > 0 ? 1 : 0))
tools/install-deps.sh

build="${TROVIA_FUZZ_BUILD:-build-fuzz}"
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTROVIA_FUZZ=ON \
  -DTROVIA_TESTS=OFF -DTROVIA_BENCH=OFF -DTROVIA_APP=OFF >/dev/null
# Only the targets asked for, when some are named.
cmake --build "$build" --target "${@:-fuzz_targets}" --parallel "${TROVIA_FUZZ_JOBS:-$(nproc)}"

# One line per target: name, program, seed folder.
mapfile -t manifest < "$build/fuzz-targets.tsv"
if (($# > 0)); then
  for want in "$@"; do
    printf '%s\n' "${manifest[@]}" | cut -f1 | grep -qx -- "$want" || { echo "no fuzz target named $want" >&2; exit 2; }
  done
fi

run="$build/fuzz-run"
mkdir -p "$run"
summary=()
findings=()
for line in "${manifest[@]}"; do
  IFS=$'\t' read -r name program seeds <<< "$line"
  if (($# > 0)) && ! printf '%s\n' "$@" | grep -qx -- "$name"; then continue; fi
  dir="$run/$name"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  [[ -d "$seeds" ]] && cp -R "$seeds/." "$dir/corpus/"
  echo "== $name: ${seconds}s on $(find "$dir/corpus" -type f | wc -l) seed inputs"
  status=0
  # A single input running longer than 60 s counts as a hang. The target's
  # own messages on standard error are dropped; the fuzzer's are kept.
  "$program" -max_total_time="$seconds" -timeout=60 -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" > "$dir/log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n1)"
  last="$(grep -E '^#[0-9]+' "$dir/log" | tail -n1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$last")"
  corpus="$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<< "$last")"
  rss="$(sed -n 's/^stat::peak_rss_mb: *//p' "$dir/log" | tail -n1)"
  saved="$(find "$dir/artifacts" -type f ! -name 'slow-unit-*' | head -n1)"
  if ((status != 0)) || [[ -n "$saved" ]]; then
    if [[ -n "$saved" ]]; then
      findings+=("$name: fault found, input saved as $saved (log: $dir/log)")
    else
      findings+=("$name: stopped with status $status and saved no input (log: $dir/log)")
    fi
    result="FAULT"
  else
    result="clean"
  fi
  summary+=("$(printf '%-20s %-6s inputs %-11s cov %-6s ft %-7s corpus %-12s rss %s MB' \
    "$name" "$result" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}" "${rss:-?}")")
  echo "${summary[-1]}"
done

echo
echo "Fuzzing, ${seconds}s per target:"
printf '%s\n' "${summary[@]}" | tee "$run/summary.txt"
if ((${#findings[@]})); then
  printf '%s\n' "${findings[@]}" | tee -a "$run/summary.txt" >&2
  exit 1
fi
