# Functions for servers.sh: a private Cyrus IMAP server on 127.0.0.1, run from Debian's
# packages unpacked into a folder of the build tree.
#
# Debian's cyrus-imapd cannot be installed beside dovecot-imapd (both provide imap-server), so
# its two packages are downloaded and unpacked instead; scripts/install-deps.sh installs the
# plain libraries they need and sasl2-bin. The server's users live in a sasldb file: the tests
# add each user they sign in as (addUser in tests/support/server_env.cc), and Cyrus makes the
# user's INBOX with Drafts, Sent, Trash, Junk and Archive (special-use flags in lower case) at
# the first sign-in or delivery. Cyrus logs only to syslog; where there is no /dev/log,
# nothing is kept, except the protocol log of each user that has a folder under config/log.

# cyrus_fetch TREE: unpacks cyrus-imapd and cyrus-common into TREE unless already there.
cyrus_fetch() {
  local tree=$1
  [[ -x "$tree/usr/lib/cyrus/bin/master" ]] && return 0
  local debs
  debs=$(mktemp -d /tmp/mail-plugin-cyrus-debs.XXXXXX)
  chmod 755 "$debs"  # apt's download user writes here
  if ! (cd "$debs" && apt-get download -q cyrus-imapd cyrus-common >"$debs/apt.log" 2>&1); then
    cat "$debs/apt.log" >&2
    rm -rf "$debs"
    echo "cannot download cyrus-imapd; scripts/install-deps.sh sets up what it needs" >&2
    return 1
  fi
  rm -rf "$tree.tmp"
  mkdir -p "$tree.tmp"
  local deb
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$tree.tmp"; done
  rm -rf "$debs" "$tree"
  mv "$tree.tmp" "$tree"
}

# cyrus_write_config DIR TREE IMAP_PORT IMAPS_PORT LMTP_PORT CERT KEY USER: the configuration
# and folders of one instance in DIR, run as USER.
cyrus_write_config() {
  local d=$1 tree=$2 imap=$3 imaps=$4 lmtp=$5 cert=$6 key=$7 user=$8
  local bin=$tree/usr/lib/cyrus/bin
  mkdir -p "$d/config/socket" "$d/config/log" "$d/spool" "$d/run"
  cp "$cert" "$d/server.pem"
  cp "$key" "$d/server.key"
  chmod 600 "$d/server.key"
  cat >"$d/imapd.conf" <<EOF
configdirectory: $d/config
partition-default: $d/spool
defaultpartition: default
servername: localhost
cyrus_user: $user
master_pid_file: $d/run/master.pid
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $d/sasldb2
sasl_mech_list: PLAIN LOGIN
tls_server_cert: $d/server.pem
tls_server_key: $d/server.key
tls_versions: tls1_2 tls1_3
# The personal namespace without prefix, "/" between levels.
altnamespace: yes
unixhierarchysep: yes
# box-x and box-x@lmtp.test are the same user, as on the Dovecot instances.
virtdomains: userid
defaultdomain: lmtp.test
# Every user's INBOX and special-use folders are made at first sign-in or delivery.
autocreate_quota: 0
autocreate_post: yes
autocreate_inbox_folders: Drafts|Sent|Trash|Junk|Archive
autocreate_subscribe_folders: Drafts|Sent|Trash|Junk|Archive
xlist-drafts: Drafts
xlist-sent: Sent
xlist-trash: Trash
xlist-junk: Junk
xlist-archive: Archive
# Tests sign in wrongly on purpose; do not make them wait.
failedloginpause: 0
EOF
  cat >"$d/cyrus.conf" <<EOF
START {
  recover cmd="$bin/ctl_cyrusdb -r -C $d/imapd.conf"
}
SERVICES {
  imap cmd="$bin/imapd -C $d/imapd.conf" listen="127.0.0.1:$imap" prefork=0
  imaps cmd="$bin/imapd -s -C $d/imapd.conf" listen="127.0.0.1:$imaps" prefork=0
  lmtp cmd="$bin/lmtpd -a -C $d/imapd.conf" listen="127.0.0.1:$lmtp" prefork=0
}
EVENTS {
}
EOF
  # An empty user database, so that the server can read it from the start.
  echo -n unused | saslpasswd2 -f "$d/sasldb2" -p -c -u localhost cyrus-placeholder
  if [[ $(id -u) -eq 0 ]]; then chown -R "$user" "$d"; fi
}

# cyrus_start DIR TREE: starts the instance configured in DIR (in the background, detached).
cyrus_start() {
  local d=$1 tree=$2
  LD_LIBRARY_PATH=$(printf "%s:" "$tree"/usr/lib/*-linux-gnu*)$tree/usr/lib \
    setsid "$tree/usr/lib/cyrus/bin/master" -C "$d/imapd.conf" -M "$d/cyrus.conf" \
    -p "$d/run/master.pid" </dev/null >>"$d/stdout" 2>&1 &
}
