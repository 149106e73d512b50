# Sourced by the benchmarks that load two builds of quorvane-service side by side: the build
# directories old ($1) and new ($2, default build), the cores of the services and of wrk,
# the rounds and wrk's arguments from the environment (SERVICE_CPUS, default 2,3; WRK_CPUS,
# default 4-7; REPS, default 3; WRK_ARGS, default "-t4 -c200 -d10s"), a work folder, a free
# port below the ephemeral range, and a clean-up on exit that stops the services ($pids)
# and the busy loops ($burners). Usage: . bench/service-pair.sh "$@"
old=$(realpath "$1")
new=$(realpath "${2:-build}")
service_cpus=${SERVICE_CPUS:-2,3}
wrk_cpus=${WRK_CPUS:-4-7}
reps=${REPS:-3}
wrk_args=${WRK_ARGS:--t4 -c200 -d10s}
work=$(mktemp -d)
pids=() burners=()
cleanup() {
  for p in "${burners[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Below the ephemeral range, where the clients' own ports come from.
free_port() {
  python3 -c '
import random, socket
while True:
    s = socket.socket(); port = random.randint(20000, 32000)
    try:
        s.bind(("0.0.0.0", port)); print(port); break
    except OSError:
        pass'
}
