#!/usr/bin/env bash
# Private mail servers for the tests, on 127.0.0.1: two Dovecot instances, each with IMAP and SMTP
# submission on a plain port (for STARTTLS) and an implicit-TLS port, a certificate made now by
# a CA made now, and a maildir per user that the tests may write into directly; and, when asked,
# a Cyrus IMAP instance (cyrus.sh) with a Dovecot submission service of its own.
#
#   modern  no namespace prefix, "/" as delimiter, LITERAL+ and MOVE offered
#   legacy  namespace prefix "INBOX." with "." as delimiter, neither LITERAL+ nor MOVE offered
#           (the shape of older Courier-style servers)
#   cyrus   Cyrus IMAP: no prefix, "/", special-use flags in lower case, LOGINDISABLED until
#           STARTTLS; mail reaches it over IMAP or LMTP only (no maildir to write into)
#
# All have the special-use folders Drafts, Sent, Archive, Junk and Trash.
#
# Submission (RFC 6409) signs in the same users with AUTH PLAIN and relays every message to a
# sink (smtp_sink.py, one process for both instances) that keeps it with its envelope as files
# in the instance's SINK_DIR and delivers it over the instance's LMTP port to the mailbox of
# each recipient at the domain localhost (alice@localhost reaches alice's INBOX).
#
#   servers.sh start DIR [CYRUS_TREE]   start the servers (stopping any left in DIR first),
#                                       Cyrus too when given the folder to unpack it into;
#                                       writes DIR/env
#   servers.sh stop DIR                 stop them, keep their logs in DIR, remove their files
#
# The servers' files live in a fresh directory under /tmp (named in DIR/runtime), since the
# server's users must be able to reach them, and DIR may be under a private home directory.
# DIR/env holds KEY=value lines: CA_FILE, HOST, MAIL_UID, MAIL_GID, for each instance
# <MODERN|LEGACY>_IMAP_PORT, _IMAPS_PORT, _MAIL_ROOT (the users' homes are MAIL_ROOT/<user>,
# the maildir is MAIL_ROOT/<user>/Maildir), _SUBMISSION_PORT (STARTTLS), _SUBMISSIONS_PORT
# (implicit TLS), _LMTP_PORT, _SINK_PORT, _SINK_DIR, and the users USER/PASSWORD (plain ASCII),
# QUOTE_USER/QUOTE_PASSWORD (a password with a double quote and a backslash) and
# UTF8_USER/UTF8_PASSWORD (a password with non-ASCII characters). Any user named box-... signs
# in with BOX_PASSWORD and gets a mailbox of its own. With Cyrus: CYRUS_IMAP_PORT,
# _IMAPS_PORT, _LMTP_PORT, _SUBMISSION_PORT, _SUBMISSIONS_PORT, _SINK_PORT, _SINK_DIR, and
# CYRUS_SASLDB, the user database where a test adds each user before signing in
# (saslpasswd2 -p -c -u localhost USER on a copy that then replaces it, under flock of
# CYRUS_SASLDB.lock), and
# CYRUS_PROTOCOL_LOG_DIR, where Cyrus logs every session of a user that has a folder there.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
cyrus_tree=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=cyrus.sh
. "$here/cyrus.sh"
# Debian's Python, which has the sink's aiosmtpd; a python3 earlier in PATH (a version manager's
# shim) may lack it, and may take longer to start than the servers.
python=/usr/bin/python3
if [[ -z "$cmd" || -z "$dir" ]]; then
  echo "usage: $0 start DIR [CYRUS_TREE] | stop DIR" >&2
  exit 2
fi

# Whether the process has ended. An orphaned master may stay a zombie where PID 1 does not reap.
gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [[ -z "$state" || "$state" == Z ]]
}

# Stops the instances of DIR and the sink together: SIGTERM to each, then wait (about a second).
stop_all() {
  local pids=() pidfile pid rt
  [[ -f "$dir/runtime" ]] || return 0
  rt=$(cat "$dir/runtime")
  for pidfile in "$rt/modern/run/master.pid" "$rt/legacy/run/master.pid" \
    "$rt/cyrus-submission/run/master.pid" "$rt/cyrus/run/master.pid" "$rt/sink.pid"; do
    [[ -f "$pidfile" ]] || continue
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    gone "$pid" && continue
    kill -TERM "$pid" 2>/dev/null || true
    pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do
      gone "$pid" && break
      sleep 0.05
    done
    gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  done
  return 0
}

# Keeps the logs beside DIR/env and removes the servers' files.
remove_runtime() {
  [[ -f "$dir/runtime" ]] || return 0
  local rt
  rt=$(cat "$dir/runtime")
  for name in modern legacy cyrus-submission; do
    [[ -f "$rt/$name/log" ]] && cp "$rt/$name/log" "$dir/$name.log"
  done
  [[ -f "$rt/cyrus/stdout" ]] && cp "$rt/cyrus/stdout" "$dir/cyrus.log"
  [[ -f "$rt/sink.log" ]] && cp "$rt/sink.log" "$dir/sink.log"
  [[ "$rt" == /tmp/mail-plugin-dovecot.* ]] && rm -rf "$rt"
  rm -f "$dir/runtime"
}

free_ports() {
  "$python" - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

wait_for_port() {
  local port=$1
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.025
  done
  echo "nothing listens on port $port" >&2
  return 1
}

wait_for_file() {
  for _ in $(seq 1 100); do
    [[ -f "$1" ]] && return 0
    sleep 0.02
  done
}

make_certificates() {
  local d=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=mail-plugin test CA" -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=localhost" -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "extendedKeyUsage=serverAuth" >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
  chmod 644 "$d/server.pem" "$d/ca.pem"
  chmod 600 "$d/server.key" "$d/ca.key"
}

# write_config NAME IMAP_PORT IMAPS_PORT SUBMISSION_PORT SUBMISSIONS_PORT LMTP_PORT SINK_PORT
#              PREFIX SEPARATOR CAPABILITY [PROTOCOLS]
# A port of 0 listens nowhere.
write_config() {
  local name=$1 imap=$2 imaps=$3 sub=$4 subs=$5 lmtp=$6 sink=$7 prefix=$8 sep=$9 caps=${10}
  local protocols=${11:-imap submission lmtp}
  local d=$rt/$name
  mkdir -p "$d/run" "$d/state" "$d/mail"
  chown "$mail_uid:$mail_gid" "$d/mail"
  cat >"$d/dovecot.conf" <<EOF
instance_name = mailtest-$name
base_dir = $d/run
state_dir = $d/state
log_path = $d/log
protocols = $protocols
listen = 127.0.0.1
# The name submission greets with and puts into the Received: line it adds.
hostname = localhost
submission_relay_host = 127.0.0.1
submission_relay_port = $sink
submission_relay_ssl = no
$users_block
ssl = yes
ssl_cert = <$rt/server.pem
ssl_key = <$rt/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
# Tests sign in wrongly on purpose; do not make them wait (the failure delay, and the
# per-address penalty that anvil keeps).
auth_failure_delay = 0
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN $rt/users
}
# Every user named box-... signs in with one password, so each test can have a mailbox of its
# own and tests running side by side never see each other's mail.
passdb {
  driver = static
  args = password=box-password-1
  username_filter = box-*
}
# A user may sign in as box-x or box-x@lmtp.test: both have the home of box-x, where the
# sink's LMTP deliveries to box-x@lmtp.test arrive too.
userdb {
  driver = static
  args = uid=$mail_uid gid=$mail_gid home=$d/mail/%n
}
first_valid_uid = 1
mail_location = maildir:~/Maildir
$caps
# Logs every command after login, for tests that must prove a command was never run.
log_debug = event=imap_command_finished
namespace inbox {
  inbox = yes
  prefix = $prefix
  separator = $sep
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
}
service imap-login {
  $login_chroot
  inet_listener imap {
    address = 127.0.0.1
    port = $imap
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps
    ssl = yes
  }
}
service submission-login {
  $login_chroot
  inet_listener submission {
    address = 127.0.0.1
    port = $sub
  }
  inet_listener submissions {
    address = 127.0.0.1
    port = $subs
    ssl = yes
  }
}
# The sink hands relayed messages in here.
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = $lmtp
  }
}
EOF
}

start() {
  if ! "$python" -c 'import aiosmtpd' 2>/dev/null; then
    echo "$python cannot import aiosmtpd; install python3-aiosmtpd (scripts/install-deps.sh)" >&2
    exit 1
  fi
  stop_all
  remove_runtime
  rm -rf "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rt=$(mktemp -d /tmp/mail-plugin-dovecot.XXXXXX)
  chmod 755 "$rt"
  echo "$rt" >"$dir/runtime"

  # The mail user must not be root; as root, use uid 5000 (no such user is needed), otherwise
  # run everything as the calling user.
  if [[ $(id -u) -eq 0 ]]; then
    mail_uid=5000
    mail_gid=5000
    users_block=""
    login_chroot=""
  else
    mail_uid=$(id -u)
    mail_gid=$(id -g)
    users_block="default_internal_user = $(id -un)
default_login_user = $(id -un)
default_internal_group = $(id -gn)
service anvil {
  chroot =
}"
    # Only root may chroot.
    login_chroot="chroot ="
  fi

  make_certificates "$rt"
  local user=alice password=alice-secret
  local quote_user=quoter quote_password='pa"ss\word'
  local utf8_user=umlaut utf8_password='pässwörd✓'
  printf '%s\n' "$user:$password" "$quote_user:$quote_password" "$utf8_user:$utf8_password" \
    >"$rt/users"
  chmod 644 "$rt/users"

  # Per instance: IMAP, IMAPS, submission, submissions, LMTP, and the sink's port.
  local ports
  read -r -a ports <<<"$(free_ports 18)"
  write_config modern "${ports[@]:0:6}" "" "/" ""
  write_config legacy "${ports[@]:6:6}" "INBOX." "." \
    "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE NAMESPACE UIDPLUS CHILDREN SPECIAL-USE UNSELECT"
  local sinks=("modern:${ports[5]}:$rt/modern/sink:${ports[4]}"
    "legacy:${ports[11]}:$rt/legacy/sink:${ports[10]}")
  local dovecots=(modern legacy) listening=("${ports[@]:0:12}")
  if [[ -n "$cyrus_tree" ]]; then
    mkdir -p "$(dirname "$cyrus_tree")"
    cyrus_tree=$(cd "$(dirname "$cyrus_tree")" && pwd)/$(basename "$cyrus_tree")
    cyrus_fetch "$cyrus_tree"
    local cyrus_user
    cyrus_user=$(id -un)
    [[ $(id -u) -eq 0 ]] && cyrus_user=nobody
    # Cyrus: IMAP, IMAPS and LMTP; its submission service (Dovecot, submission only) relays
    # to a sink that delivers over Cyrus's LMTP.
    cyrus_write_config "$rt/cyrus" "$cyrus_tree" "${ports[12]}" "${ports[13]}" "${ports[14]}" \
      "$rt/server.pem" "$rt/server.key" "$cyrus_user"
    write_config cyrus-submission 0 0 "${ports[15]}" "${ports[16]}" 0 "${ports[17]}" "" "/" "" \
      submission
    sinks+=("cyrus:${ports[17]}:$rt/cyrus/sink:${ports[14]}")
    dovecots+=(cyrus-submission)
    listening+=("${ports[@]:12:6}")
    cyrus_start "$rt/cyrus" "$cyrus_tree"
  fi

  # The sink first, so that it is there when the first message is relayed.
  setsid "$python" "$here/smtp_sink.py" "$rt/sink.pid" "${sinks[@]}" </dev/null \
    >>"$rt/sink.log" 2>&1 &
  for name in "${dovecots[@]}"; do
    # setsid and closed descriptors: the test runner must not wait for the daemon.
    setsid dovecot -F -c "$rt/$name/dovecot.conf" </dev/null >>"$rt/$name/stdout" 2>&1 &
  done
  for p in "${listening[@]}"; do wait_for_port "$p"; done
  for name in "${dovecots[@]}"; do wait_for_file "$rt/$name/run/master.pid"; done
  wait_for_file "$rt/sink.pid"
  [[ -z "$cyrus_tree" ]] || wait_for_file "$rt/cyrus/run/master.pid"

  cat >"$dir/env.tmp" <<EOF
CA_FILE=$rt/ca.pem
HOST=127.0.0.1
MAIL_UID=$mail_uid
MAIL_GID=$mail_gid
MODERN_IMAP_PORT=${ports[0]}
MODERN_IMAPS_PORT=${ports[1]}
MODERN_SUBMISSION_PORT=${ports[2]}
MODERN_SUBMISSIONS_PORT=${ports[3]}
MODERN_LMTP_PORT=${ports[4]}
MODERN_SINK_PORT=${ports[5]}
MODERN_SINK_DIR=$rt/modern/sink
MODERN_MAIL_ROOT=$rt/modern/mail
LEGACY_IMAP_PORT=${ports[6]}
LEGACY_IMAPS_PORT=${ports[7]}
LEGACY_SUBMISSION_PORT=${ports[8]}
LEGACY_SUBMISSIONS_PORT=${ports[9]}
LEGACY_LMTP_PORT=${ports[10]}
LEGACY_SINK_PORT=${ports[11]}
LEGACY_SINK_DIR=$rt/legacy/sink
LEGACY_MAIL_ROOT=$rt/legacy/mail
USER=$user
PASSWORD=$password
QUOTE_USER=$quote_user
QUOTE_PASSWORD=$quote_password
UTF8_USER=$utf8_user
UTF8_PASSWORD=$utf8_password
BOX_PASSWORD=box-password-1
EOF
  if [[ -n "$cyrus_tree" ]]; then
    cat >>"$dir/env.tmp" <<EOF
CYRUS_IMAP_PORT=${ports[12]}
CYRUS_IMAPS_PORT=${ports[13]}
CYRUS_LMTP_PORT=${ports[14]}
CYRUS_SUBMISSION_PORT=${ports[15]}
CYRUS_SUBMISSIONS_PORT=${ports[16]}
CYRUS_SINK_PORT=${ports[17]}
CYRUS_SINK_DIR=$rt/cyrus/sink
CYRUS_SASLDB=$rt/cyrus/sasldb2
CYRUS_PROTOCOL_LOG_DIR=$rt/cyrus/config/log
EOF
  fi
  mv "$dir/env.tmp" "$dir/env"
  echo "servers running: modern IMAP ${ports[0]}/${ports[1]} submission ${ports[2]}/${ports[3]}," \
    "legacy IMAP ${ports[6]}/${ports[7]} submission ${ports[8]}/${ports[9]}; sink ${ports[5]}/${ports[11]}"
  [[ -z "$cyrus_tree" ]] ||
    echo "cyrus IMAP ${ports[12]}/${ports[13]} LMTP ${ports[14]} submission ${ports[15]}/${ports[16]}"
}

case "$cmd" in
  start) start ;;
  stop)
    if [[ -d "$dir" ]]; then
      dir=$(cd "$dir" && pwd)
      stop_all
      remove_runtime
    fi
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
