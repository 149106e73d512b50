# Sourced by the benchmarks that play clocks to a service over a veth: two network
# namespaces "$a" (the service's end, e-a) and "$b" (the clocks' end, e-b), a work folder,
# and a clean-up on exit that stops the service ($pid) and the helper ($helper) and removes
# both. Usage: . bench/veth-pair.sh TAG
tag=$1$$
a=$tag-a b=$tag-b
port=8080  # the namespace is ours
work=$(mktemp -d)
pid= helper=
cleanup() {
  [ -n "$helper" ] && kill "$helper" 2>/dev/null || true
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$a"
ip netns add "$b"
ip link add e-a netns "$a" type veth peer name e-b netns "$b"
for ns in "$a" "$b"; do
  end=e-${ns##*-}
  ip -n "$ns" link set "$end" addrgenmode none  # nothing but the clocks on the wire
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$end" up
done
in_a() { ip netns exec "$a" "$@"; }
