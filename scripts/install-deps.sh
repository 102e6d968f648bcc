#!/usr/bin/env bash
# Installs everything mail-plugin needs to build, test and run its local demo on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates python3 openssl \
  libcurl4-openssl-dev libssl-dev libre2-dev libicu-dev nlohmann-json3-dev \
  libcmark-gfm-dev libcmark-gfm-extensions-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  clang libclang-rt-14-dev lld \
  dovecot-imapd dovecot-submissiond dovecot-lmtpd python3-aiosmtpd \
  sasl2-bin libsasl2-modules libclamav12 libcom-err2 libical3 libicu72 libjansson4 libkrb5-3 \
  libldap-2.5-0 libpcre3 libpq5 libsqlite3-0 libwrap0 libxapian30 libxml2 libzephyr4 >/dev/null
# Cyrus IMAP, the tests' third server, cannot be installed beside Dovecot (both provide
# imap-server): the tests unpack its packages into the build tree (tests/servers/cyrus.sh), and
# the line above installs the libraries and tools it runs with.
