#!/usr/bin/env bash
# Test hosts on this machine: network namespaces on a bridge, each with an
# sshd of its own, for the tests that need real hosts. Run as root.
#
#   hosts.sh up DIR N BINDIR [I,J,...]
#                              N hosts, 0 to N-1, at NET.11, .12, ... (below); the
#                              bridge is NET.1; BINDIR on each host's PATH. The
#                              hosts listed after it sit on a bridge of their own,
#                              joined to the first by one link (a veth) that all
#                              they send to the others or take from them shares
#   hosts.sh down DIR          end every sshd and session, delete the namespaces,
#                              links and bridge and remove what up wrote in DIR;
#                              after a partial up too
#   hosts.sh limit DIR I RATE  token bucket at RATE (tc's units: 2gbit) both ways
#                              on host I's link; RATE off takes it away
#   hosts.sh share DIR RATE    the same on the one link the hosts listed to up share
#   hosts.sh delay DIR I MS    host I's link through a wirefilter (vde-wirefilter) that
#                              holds each packet MS milliseconds, each way: netem's
#                              work, on a kernel without it
#   hosts.sh loss DIR I PCT    host I drops PCT percent of the packets it sends and
#                              as many of those it takes (nftables)
#   hosts.sh cc DIR I NAME     host I's TCP congestion control (net.ipv4.tcp_congestion_control)
#   hosts.sh stop DIR I        stop host I's sshd
#   hosts.sh bare DIR I        restart host I's sshd with a PATH without BINDIR: the
#                              system's, after DIR/hI/bare/bin, empty (where an
#                              install with the prefix DIR/hI/bare puts the programs)
#
# DIR holds the keys, the configurations, the process ids and DIR/ssh_config:
# ssh -F DIR/ssh_config NET.11 CMD. The names of the namespaces and links
# carry a tag made from DIR, so that sets of hosts in other DIRs are not
# touched. The addresses are in the first of 192.0.2.0/24, 198.51.100.0/24,
# 203.0.113.0/24 and 198.18.0-15.0/24 that this machine is not on nor reaches (its name
# servers, its package sources), written to DIR/net: hosts at
# NET.11, NET.12, ..., the bridge NET.1. Host I is namespace pbTAGhI, TAG in
# DIR/tag, and its host name (uname -n) is the same.
set -euo pipefail

usage() {
    echo "usage: hosts.sh up DIR N BINDIR [I,J,...] | down DIR | limit DIR I RATE | share DIR RATE | delay DIR I MS | loss DIR I PCT | cc DIR I NAME | stop DIR I | bare DIR I" >&2
    exit 2
}

fail() {
    echo "hosts.sh: $*" >&2
    exit 1
}

[ $# -ge 2 ] || usage
what=$1
mkdir -p "$2"
dir=$(realpath "$2")
tag=$(printf '%s' "$dir" | md5sum | cut -c1-6)
bridge=pb${tag}br
# The bridge of the hosts behind one link, and that link's two ends: on the
# first bridge (what goes to those hosts leaves by it) and on theirs.
shared_bridge=pb${tag}bs
uplink_top=pb${tag}ut
uplink_bottom=pb${tag}ub

namespace() { echo "pb${tag}h$1"; }
outer_link() { echo "pb${tag}v$1"; }
address() { echo "$(cat "$dir/net").$((11 + $1))"; }

# The addresses this machine reaches through its default route that a bridge
# of ours would take from it: its name servers and its package sources, which
# may be given addresses in these networks.
reached_addresses() {
    local name
    sed -n 's/^nameserver[[:space:]]*\([0-9.]*\).*/\1/p' /etc/resolv.conf 2>/dev/null
    for name in $(cat /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null |
        sed -n 's,^[^#]*[a-z+]*://\([^/:[:space:]]*\).*,\1,p' | sort -u); do
        getent ahostsv4 "$name" 2>/dev/null | cut -d" " -f1 || true
    done | sort -u
}

# The first of the documentation networks, then of the benchmarking networks
# (198.18.0.0/15), that this machine is not on, for a bridge of ours at .1;
# while every one is taken (by other sets of test hosts), wait. Under a lock,
# so that sets made at once take different ones.
take_net() {
    local net used reached
    reached=$(reached_addresses)
    exec 9> /run/lock/pipefill-test-hosts.lock
    for _ in $(seq 300); do
        flock 9
        used=$(ip -4 -o addr show; ip -4 route show; echo "$reached")
        for net in 192.0.2 198.51.100 203.0.113 198.18.{0..15}; do
            if ! grep -qE "(^|[ /])${net//./\\.}\.[0-9]" <<< "$used"; then
                echo "$net" > "$dir/net"
                ip link add "$bridge" type bridge
                ip addr add "$net.1/24" dev "$bridge"
                ip link set "$bridge" up
                flock -u 9
                exec 9>&-
                return 0
            fi
        done
        flock -u 9
        sleep 1
    done
    fail "every test network (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 198.18.0-15.0/24) stayed in use"
}

# The hosts this DIR's set has, whole or in part.
hosts_made() {
    {
        ip netns list | sed -n "s/^pb${tag}h\([0-9]*\)\( .*\)\{0,1\}$/\1/p"
        ip -o link show | sed -n "s/^[0-9]*: pb${tag}v\([0-9]*\)@.*/\1/p"
        for f in "$dir"/h*/sshd_config; do
            [ -e "$f" ] && basename "$(dirname "$f")" | sed 's/^h//'
        done
    } | sort -un
}

# Whether a process runs: a zombie whose parent has yet to reap it does not.
running() {
    local state
    state=$(sed -n 's/^[0-9]* (.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null || true)
    [ -n "$state" ] && [ "$state" != Z ]
}

# The process whose id FILE holds, if its command line names MARK (else the
# id is another's by now): ended, given 5 s, then killed; FILE removed.
stop_pidfile() {
    local pidfile=$1 mark=$2 pid
    [ -s "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF "$mark"; then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 100); do
            running "$pid" || break
            sleep 0.05
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}

# The sshd of host I, by its process id, if it is ours: its command line names
# our configuration.
stop_sshd() {
    stop_pidfile "$dir/h$1/sshd.pid" "$dir/h$1/sshd_config"
}

write_sshd_config() {
    local i=$1 path=$2
    cat > "$dir/h$i/sshd_config" <<EOF
ListenAddress $(address "$i")
Port 22
HostKey $dir/h$i/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/h$i/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
SetEnv PATH=$path
EOF
}

start_sshd() {
    local i=$1
    rm -f "$dir/h$i/sshd.pid"
    mkdir -p /run/sshd # privilege separation wants it
    # The shell runs each session's command after the start-up file it reads
    # even then (bash's ~/.bashrc, zsh's ~/.zshenv): this machine's, for its
    # own user, not a host's (one here starts a version manager, a fifth of a
    # second a session). ip netns exec gives the sshd a mount namespace of its
    # own, where they read as empty.
    : > "$dir/empty"
    local home rc hidden=()
    home=$(getent passwd "$(id -u)" | cut -d: -f6)
    for rc in "$home/.bashrc" "$home/.zshenv"; do
        if [ -f "$rc" ]; then hidden+=("$rc"); fi
    done
    # Its host name is its namespace's name, in a name space (UTS) of its own.
    ip netns exec "$(namespace "$i")" unshare --uts sh -c 'name=$1 empty=$2 config=$3 log=$4; shift 4
        echo "$name" > /proc/sys/kernel/hostname || exit 1
        for rc; do mount --bind "$empty" "$rc" || exit 1; done
        exec /usr/sbin/sshd -f "$config" -E "$log"' \
        sh "$(namespace "$i")" "$dir/empty" "$dir/h$i/sshd_config" "$dir/h$i/sshd.log" "${hidden[@]}" \
        < /dev/null > /dev/null 2>&1 || fail "host $i: sshd did not start: $(tail -n 3 "$dir/h$i/sshd.log" 2>/dev/null)"
    # It writes its process id once it listens.
    for _ in $(seq 200); do
        [ -s "$dir/h$i/sshd.pid" ] && return 0
        sleep 0.025
    done
    fail "host $i: sshd did not say it listens: $(tail -n 3 "$dir/h$i/sshd.log" 2>/dev/null)"
}

# Every process left in host I's namespace (sessions, what they started), by id.
end_processes() {
    local ns pids
    ns=$(namespace "$1")
    ip netns list | grep -q "^$ns\b" || return 0
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    local pid left
    for _ in $(seq 40); do
        left=
        for pid in $(ip netns pids "$ns" 2>/dev/null || true); do
            running "$pid" && left+=" $pid"
        done
        [ -n "$left" ] || return 0
        sleep 0.05
    done
    pids=$left
    # shellcheck disable=SC2086
    kill -9 $pids 2>/dev/null || true
}

# The bridge host I's link is on.
bridge_of() {
    if grep -qw "$1" "$dir/behind" 2>/dev/null; then echo "$shared_bridge"; else echo "$bridge"; fi
}

host_index() {
    [[ $1 =~ ^(0|[1-9][0-9]?)$ ]] && [ -e "$dir/h$1/sshd_config" ] || fail "no host $1 in $dir"
}

up() {
    local count=$1 bin=$2 behind=${3:-}
    [[ $count =~ ^[1-9][0-9]?$ ]] && [ "$count" -le 40 ] || fail "not a number of hosts (1 to 40): $count"
    [ -d "$bin" ] || fail "not a directory: $bin"
    bin=$(realpath "$bin")
    local h
    : > "$dir/behind"
    for h in ${behind//,/ }; do
        [[ $h =~ ^(0|[1-9][0-9]?)$ ]] && [ "$h" -lt "$count" ] || fail "not one of the $count hosts: $h"
        echo "$h" >> "$dir/behind"
    done
    echo "$tag" > "$dir/tag"
    take_net
    if [ -s "$dir/behind" ]; then
        ip link add "$shared_bridge" type bridge
        ip link set "$shared_bridge" up
        ip link add "$uplink_top" type veth peer name "$uplink_bottom"
        ip link set "$uplink_top" master "$bridge" up
        ip link set "$uplink_bottom" master "$shared_bridge" up
    fi
    rm -f "$dir/user_key" "$dir/user_key.pub"
    ssh-keygen -q -t ed25519 -N '' -C test-user -f "$dir/user_key"
    cp "$dir/user_key.pub" "$dir/authorized_keys"
    : > "$dir/known_hosts"
    local i ns
    for ((i = 0; i < count; i++)); do
        ns=$(namespace "$i")
        mkdir -p "$dir/h$i" "$dir/h$i/bare/bin"
        ip netns add "$ns"
        ip link add "$(outer_link "$i")" type veth peer name "pb${tag}p$i"
        ip link set "pb${tag}p$i" netns "$ns"
        ip link set "$(outer_link "$i")" master "$(bridge_of "$i")" up
        ip -n "$ns" link set "pb${tag}p$i" name eth0
        ip -n "$ns" addr add "$(address "$i")/24" dev eth0
        ip -n "$ns" link set eth0 up
        ip -n "$ns" link set lo up
        rm -f "$dir/h$i/host_key" "$dir/h$i/host_key.pub"
        ssh-keygen -q -t ed25519 -N '' -C "test-host-$i" -f "$dir/h$i/host_key"
        echo "$(address "$i") $(cut -d' ' -f1,2 "$dir/h$i/host_key.pub")" >> "$dir/known_hosts"
        write_sshd_config "$i" "$bin:/usr/sbin:/usr/bin:/sbin:/bin"
        start_sshd "$i"
    done

    cat > "$dir/ssh_config" <<EOF
Host *
    User root
    IdentityFile $dir/user_key
    IdentitiesOnly yes
    UserKnownHostsFile $dir/known_hosts
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking yes
    BatchMode yes
    ConnectTimeout 5
    LogLevel ERROR
EOF
}

down() {
    local i
    for i in $(hosts_made); do
        stop_delay "$i"
        stop_loss "$i"
        stop_sshd "$i"
        end_processes "$i"
        ip netns del "$(namespace "$i")" 2>/dev/null || true
        ip link del "$(outer_link "$i")" 2>/dev/null || true
    done
    ip link del "$uplink_top" 2>/dev/null || true
    ip link del "$shared_bridge" 2>/dev/null || true
    ip link del "$bridge" 2>/dev/null || true
    rm -rf "$dir"/h[0-9]* "$dir"/user_key "$dir"/user_key.pub "$dir"/authorized_keys "$dir"/known_hosts "$dir"/empty \
        "$dir"/ssh_config "$dir"/net "$dir"/tag "$dir"/behind
}

limit() {
    local i=$1 rate=$2 ns
    host_index "$i"
    ns=$(namespace "$i")
    if [ "$rate" = off ]; then
        ip netns exec "$ns" tc qdisc del dev eth0 root 2>/dev/null || true
        tc qdisc del dev "$(outer_link "$i")" root 2>/dev/null || true
        return 0
    fi
    bucket "$rate"
    ip netns exec "$ns" tc qdisc replace dev eth0 root "${bucket_words[@]}"
    tc qdisc replace dev "$(outer_link "$i")" root "${bucket_words[@]}"
}

# tc's words for a token bucket at RATE, in bucket_words. It holds a
# millisecond at the rate and never less than a large segment of 64 KiB; the
# queue a few milliseconds more: less and the rate is not reached, more and
# the queue only adds delay.
bucket() {
    local bytes
    bytes=$(tc_rate_bytes "$1")
    local burst=$((bytes / 1000 > 65536 ? bytes / 1000 : 65536))
    bucket_words=(tbf rate "$1" burst "$burst" limit "$((burst * 4))")
}

# The link the hosts behind it share, held both ways: each end's bucket holds
# what leaves by it.
share() {
    local rate=$1 end
    [ -s "$dir/behind" ] || fail "no hosts share a link in $dir (up DIR N BINDIR I,J,... puts them behind one)"
    [ "$rate" = off ] || bucket "$rate"
    for end in "$uplink_top" "$uplink_bottom"; do
        if [ "$rate" = off ]; then
            tc qdisc del dev "$end" root 2>/dev/null || true
        else
            tc qdisc replace dev "$end" root "${bucket_words[@]}"
        fi
    done
}

# The wirefilter and the two switches of host I's delayed link, by their
# process ids, if they are ours: their command lines name DIR.
stop_delay() {
    local i=$1 f
    for f in "$dir/h$i/wirefilter.pid" "$dir/h$i/vde_in.pid" "$dir/h$i/vde_out.pid"; do
        stop_pidfile "$f" "$dir/h$i/"
    done
    ip link del "pb${tag}b$i" 2>/dev/null || true
    rm -rf "$dir/h$i/vde_in" "$dir/h$i/vde_out"
}

# Host I's address moves from its veth to a tap whose frames go through two
# switches and a wirefilter between them to a tap on the bridge.
delay() {
    local i=$1 ms=$2 ns a
    host_index "$i"
    [[ $ms =~ ^[0-9]+$ ]] || fail "not a delay in milliseconds: $ms"
    command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || fail "delay needs vde_switch and wirefilter (vde-switch, vde-wirefilter)"
    [ ! -e "$dir/h$i/wirefilter.pid" ] || fail "host $i is delayed already"
    ns=$(namespace "$i")
    a=$(address "$i")
    vde_switch -s "$dir/h$i/vde_in" -t "pb${tag}a$i" -d -p "$dir/h$i/vde_in.pid" < /dev/null > /dev/null 2>&1 ||
        fail "host $i: vde_switch did not start"
    vde_switch -s "$dir/h$i/vde_out" -t "pb${tag}b$i" -d -p "$dir/h$i/vde_out.pid" < /dev/null > /dev/null 2>&1 ||
        fail "host $i: vde_switch did not start"
    wirefilter -v "$dir/h$i/vde_in:$dir/h$i/vde_out" -d "$ms" --daemon --pidfile "$dir/h$i/wirefilter.pid" \
        < /dev/null > /dev/null 2>&1 || fail "host $i: wirefilter did not start"
    ip link set "pb${tag}a$i" netns "$ns"
    ip -n "$ns" addr flush dev eth0
    ip -n "$ns" link set eth0 down
    ip -n "$ns" link set "pb${tag}a$i" name eth1
    ip -n "$ns" addr add "$a/24" dev eth1
    ip -n "$ns" link set eth1 up
    ip link set "pb${tag}b$i" master "$(bridge_of "$i")" up
    # Until its sshd answers through the new path.
    for _ in $(seq 100); do
        timeout 1 bash -c "exec 3<>/dev/tcp/$a/22" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "host $i: no answer through the delayed link"
}

loss() {
    local i=$1 percent=$2 ns permille
    host_index "$i"
    [[ $percent =~ ^([0-9]+)(\.([0-9]))?$ ]] || fail "not a share in percent (one decimal at most): $percent"
    permille=$((BASH_REMATCH[1] * 10 + ${BASH_REMATCH[3]:-0}))
    command -v nft >/dev/null || fail "loss needs nft (nftables)"
    ns=$(namespace "$i")
    stop_loss "$i"
    # What it takes, dropped as it comes in; what it sends, on the wire: a
    # drop in its own output would be its own stack's to send again, unseen
    # by TCP as a loss.
    ip netns exec "$ns" nft -f - <<RULES
table inet pipefill_loss {
    chain in { type filter hook input priority 0; policy accept; numgen random mod 1000 < $permille drop; }
}
RULES
    nft -f - <<RULES
table netdev pb${tag}l$i {
    chain sent { type filter hook ingress device "$(outer_link "$i")" priority 0; policy accept; numgen random mod 1000 < $permille drop; }
}
RULES
}

stop_loss() {
    local i=$1
    ip netns exec "$(namespace "$i")" nft delete table inet pipefill_loss 2>/dev/null || true
    nft delete table netdev "pb${tag}l$i" 2>/dev/null || true
}

congestion() {
    local i=$1 name=$2
    host_index "$i"
    ip netns exec "$(namespace "$i")" sysctl -qw "net.ipv4.tcp_congestion_control=$name" ||
        fail "host $i: cannot set congestion control $name (allowed: $(sysctl -n net.ipv4.tcp_allowed_congestion_control))"
}

# A rate in tc's units as bytes a second.
tc_rate_bytes() {
    local rate=$1 number unit
    [[ $rate =~ ^([0-9]+)([a-z]*)$ ]] || fail "not a rate (a number and tc's unit, as 2gbit): $rate"
    number=${BASH_REMATCH[1]}
    unit=${BASH_REMATCH[2]}
    case $unit in
    bit | "") echo $((number / 8)) ;;
    kbit) echo $((number * 1000 / 8)) ;;
    mbit) echo $((number * 1000000 / 8)) ;;
    gbit) echo $((number * 1000000000 / 8)) ;;
    bps) echo "$number" ;;
    kbps) echo $((number * 1000)) ;;
    mbps) echo $((number * 1000000)) ;;
    gbps) echo $((number * 1000000000)) ;;
    *) fail "not a rate (a number and tc's unit, as 2gbit): $rate" ;;
    esac
}

case $what in
up)
    [ $# -eq 4 ] || [ $# -eq 5 ] || usage
    [ -z "$(hosts_made)" ] || fail "a set of hosts is already up in $dir: down it first"
    # A partial set goes as the script ends, however it ends.
    trap 'status=$?; [ $status -eq 0 ] || down; exit $status' EXIT
    up "$3" "$4" "${5:-}"
    trap - EXIT
    ;;
down)
    [ $# -eq 2 ] || usage
    down
    ;;
# A host's link or TCP: host I and a value.
limit | delay | loss | cc)
    [ $# -eq 4 ] || usage
    if [ "$what" = cc ]; then congestion "$3" "$4"; else "$what" "$3" "$4"; fi
    ;;
share)
    [ $# -eq 3 ] || usage
    share "$3"
    ;;
stop)
    [ $# -eq 3 ] || usage
    host_index "$3"
    stop_sshd "$3"
    ;;
bare)
    [ $# -eq 3 ] || usage
    host_index "$3"
    stop_sshd "$3"
    write_sshd_config "$3" "$dir/h$3/bare/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    start_sshd "$3"
    ;;
*)
    usage
    ;;
esac
