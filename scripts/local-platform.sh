# Sourced by scripts/demo and scripts/try-local: a stand-in for the platform
# on 127.0.0.1 (the test suite's fake control plane, serving a small world of
# one organization, deployment, cluster and space, with the fake object store
# beside it for the artifacts of jobs submitted from Python) and a HOME set up
# for it. Expects $root, the source tree with .venv installed.

local_platform_pid=
local_platform_port=

# start_local_platform LOG: starts the fakes in the background, their output
# in LOG, and waits until they listen; sets local_platform_pid and _port.
start_local_platform() {
  local log=$1
  "$root/.venv/bin/python" - "$root/tests" >"$log" 2>&1 <<'PY' &
import sys
import threading

sys.path.insert(0, sys.argv[1])
from fake_controlplane import FakeControlPlane
from fake_store import FakeStore

plane = FakeControlPlane().start(0, "127.0.0.1")
FakeStore().start().urls(plane)
print(f"fake control plane listening on 127.0.0.1:{plane.port}", flush=True)
threading.Event().wait()
PY
  local_platform_pid=$!
  # The first start also generates the fakes' gRPC stubs.
  for _ in $(seq 600); do
    grep -q "listening on" "$log" 2>/dev/null && break
    kill -0 "$local_platform_pid" 2>/dev/null || break
    sleep 0.1
  done
  local_platform_port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$log")
  if [ -z "$local_platform_port" ]; then
    echo "the local control plane did not start:" >&2
    cat "$log" >&2
    return 1
  fi
}

stop_local_platform() {
  if [ -n "$local_platform_pid" ]; then
    kill "$local_platform_pid" 2>/dev/null || true
    wait "$local_platform_pid" 2>/dev/null || true
    local_platform_pid=
  fi
}

# write_local_home HOME: HOME/.tarn as `tarn init` would leave it for the
# local control plane (its world's defaults) and an unexpired token.
write_local_home() {
  local home=$1
  mkdir -p "$home/.tarn"
  chmod 700 "$home/.tarn"
  cat >"$home/.tarn/config.yaml" <<YAML
service:
  controlplane_url: http://127.0.0.1:$local_platform_port
  frontend_url: http://localhost:3000
default_organization:
  name: Demo Org
  id: org-1
  slug: demo-org
default_deployment:
  name: demo-deployment
  id: deploy-1
default_cluster:
  name: demo-cluster
  id: 00000000-0000-0000-0000-000000000001
default_space:
  name: demo-space
  id: space-1
YAML
  (umask 077 && printf '{"access_token":"demo-token","expires_in_secs":null,"retrieved_at_timestamp":%s}' \
    "$(date +%s)" >"$home/.tarn/auth_token.json")
}
