# The IMAP client against real servers: CTest starts two private Dovecot instances as a
# fixture (tests/servers/dovecot.sh) before the tests that need them and stops them after.
# Ports, users and the CA reach the tests through the file named by MAIL_TEST_DOVECOT_ENV
# (one variable only: gtest_discover_tests splits an ENVIRONMENT list of several into bad
# properties); the tests put its CA into MAIL_PLUGIN_TEST_CA_FILE, as the program reads it.
set(MAIL_DOVECOT_DIR ${CMAKE_BINARY_DIR}/dovecot)
set(MAIL_DOVECOT_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/servers/dovecot.sh)

add_test(NAME dovecot.start COMMAND ${MAIL_DOVECOT_SCRIPT} start ${MAIL_DOVECOT_DIR})
set_tests_properties(dovecot.start PROPERTIES FIXTURES_SETUP dovecot TIMEOUT 60 LABELS dovecot)
add_test(NAME dovecot.stop COMMAND ${MAIL_DOVECOT_SCRIPT} stop ${MAIL_DOVECOT_DIR})
set_tests_properties(dovecot.stop PROPERTIES FIXTURES_CLEANUP dovecot TIMEOUT 60 LABELS dovecot)

mail_add_test(imap_dovecot_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/servers/imap_dovecot_test.cc
  LABELS dovecot
  ENVIRONMENT MAIL_TEST_DOVECOT_ENV=${MAIL_DOVECOT_DIR}/env
  FIXTURES dovecot)
