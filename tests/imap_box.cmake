# The IMAP back end against the Dovecot fixture of imap.cmake, end to end through the built
# program and in-process for what the program's output cannot show.
mail_add_test(imap_box_dovecot_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/servers/imap_box_dovecot_test.cc
  LABELS dovecot
  ENVIRONMENT MAIL_TEST_DOVECOT_ENV=${MAIL_DOVECOT_DIR}/env
  FIXTURES dovecot)
target_compile_definitions(imap_box_dovecot_test PRIVATE
  MAIL_PLUGIN_BINARY="$<TARGET_FILE:mail-plugin>"
  MAIL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data/imap")
add_dependencies(imap_box_dovecot_test mail-plugin)
