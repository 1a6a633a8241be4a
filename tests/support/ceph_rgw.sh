#!/usr/bin/env bash
# Starts Ceph's S3 gateway (radosgw) as a one-node cluster on 127.0.0.1:
# one monitor, one OSD on memstore (no disk), no cephx, everything under
# DIR. Prints "READY <port>" once the gateway answers and the user and the
# bucket exist, then stays until killed (it kills the daemons it started).
# Every wait is for a condition (the monitor answers, the gateway accepts,
# the bucket exists), bounded by one deadline: CEPH_RGW_DEADLINE seconds
# (default 600) from the start. A daemon that exits meanwhile ends the
# script at once with status 1.
# Usage: ceph_rgw.sh DIR ACCESS_KEY SECRET_KEY BUCKET MON_PORT RGW_PORT
# The ports come from the caller, which claims them for its own test
# process: a port the system picked here (bind to port 0) could be handed to
# another test's probe at the same moment, and a monitor that cannot bind
# its port keeps trying while this cluster's commands reach the monitor of
# whichever cluster holds it.
set -euo pipefail
dir="$1"; access="$2"; secret="$3"; bucket="$4"; mon_port="$5"; rgw_port="$6"
deadline=$((SECONDS + ${CEPH_RGW_DEADLINE:-600}))
# Seconds left before the deadline; ends the script when none are.
left() {
  local r=$((deadline - SECONDS))
  if [ "$r" -le 0 ]; then echo "not ready within the deadline" >&2; exit 1; fi
  echo "$r"
}
# Ends the script when one of the daemons started so far has exited.
alive() {
  for p in "${pids[@]}"; do
    kill -0 "$p" 2>/dev/null || { echo "a daemon exited (pid $p); see $dir/log" >&2; exit 1; }
  done
}
mkdir -p "$dir"/{mon,osd,run,log}
fsid=$(uuidgen)
conf="$dir/ceph.conf"
cat > "$conf" <<CONF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$mon_port
mon initial members = a
public addr = 127.0.0.1
ms bind msgr2 = false
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
mon allow pool size one = true
mon warn on pool no redundancy = false
osd objectstore = memstore
memstore device bytes = 2147483648
osd crush chooseleaf type = 0
mon data = $dir/mon/\$cluster-\$id
osd data = $dir/osd/\$cluster-\$id
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
pid file = $dir/run/\$name.pid
keyring = $dir/keyring
[client.rgw.velmora]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw dns name = 127.0.0.1
CONF
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
trap 'exit 0' TERM INT
c=(-c "$conf")
ceph-authtool "${c[@]}" --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
monmaptool --create --addv a "[v1:127.0.0.1:$mon_port]" --fsid "$fsid" "$dir/monmap" >/dev/null
ceph-mon "${c[@]}" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/keyring"
ceph-mon "${c[@]}" -i a -f & pids+=($!)
# The monitor answering on the port must be this cluster's own.
answered=$(timeout "$(left)" ceph "${c[@]}" fsid)
if [ "$answered" != "$fsid" ]; then
  echo "the monitor on port $mon_port belongs to another cluster ($answered)" >&2
  exit 1
fi
# The OSD is registered under a uuid of its own, which its store is made
# with: left to pick one itself, it was now and then refused ("wrong fsid").
osd_uuid=$(uuidgen)
id=$(timeout "$(left)" ceph "${c[@]}" osd create "$osd_uuid")
mkdir -p "$dir/osd/ceph-$id"
ceph-osd "${c[@]}" -i "$id" --mkfs --osd-uuid "$osd_uuid" >"$dir/log/osd-mkfs.log" 2>&1
ceph-osd "${c[@]}" -i "$id" -f & pids+=($!)
timeout "$(left)" ceph "${c[@]}" osd crush add "osd.$id" 1.0 host=h root=default >/dev/null 2>&1
radosgw "${c[@]}" -n client.rgw.velmora -f & pids+=($!)
until curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$rgw_port/"; do
  alive; left >/dev/null; sleep 0.2
done
timeout "$(left)" radosgw-admin "${c[@]}" user create --uid velmora --display-name velmora --access-key "$access" --secret-key "$secret" >/dev/null
# The gateway answers before its pools are usable: the bucket is created
# once they are.
until [ "$(curl -s -o /dev/null --max-time 10 -w '%{http_code}' -X PUT --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "http://127.0.0.1:$rgw_port/$bucket")" = 200 ]; do
  alive; left >/dev/null; sleep 0.3
done
echo "READY $rgw_port"
wait
