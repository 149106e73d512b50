#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, seeded with
# the fixtures. Fails on any crash or sanitizer report.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
seconds=${QV_FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$fuzzer")
  mkdir -p "$work/$name"
  dict=()
  case $name in
    *remote*) build-fuzz/fuzz/seeds remote "$work/$name" ;;
    *json*) build-fuzz/fuzz/seeds json "$work/$name" ;;
    *config*) build-fuzz/fuzz/seeds config "$work/$name" tests/fixtures/config-validation.json ;;
    *supervision*) build-fuzz/fuzz/seeds supervision "$work/$name" tests/fixtures/supervision ;;
    *) build-fuzz/fuzz/seeds frames "$work/$name" tests/fixtures/*.pcap ;;
  esac
  # The packet decoder gets the words of PTP frames and their TLVs.
  [[ $name == fuzz_packet_decode ]] && dict=(-dict=fuzz/packet.dict)
  "$fuzzer" "${dict[@]}" -max_total_time="$seconds" -artifact_prefix="$work/$name-" -print_final_stats=1 \
    "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${names[$i]}: $(grep -E '^stat::number_of_executed_units' "$work/${names[$i]}.log" | awk '{print $2}') runs, no crash"
  else
    echo "${names[$i]} FAILED:"
    tail -n 60 "$work/${names[$i]}.log"
    status=1
  fi
done
exit $status
