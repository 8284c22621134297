# Keys and build settings of the test variant: keys made with openssl when the build is configured,
# kept in the build folder (never in the repository), and a ql_build_settings object library with
# them, which a test program links to carry the test values instead of the cache values.
set(QL_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-keys)
file(MAKE_DIRECTORY ${QL_TEST_KEY_DIR})
foreach(role maker update)
  string(TOUPPER ${role} ROLE)
  set(pem ${QL_TEST_KEY_DIR}/${role}.pem)
  if(NOT EXISTS ${pem})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${pem} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not make the test key ${pem}")
    endif()
  endif()
  execute_process(COMMAND sh -c "openssl pkey -in '${pem}' -pubout -outform DER | tail -c 32 | base64 -w0"
                  OUTPUT_VARIABLE public RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not read the test key ${pem}")
  endif()
  set(QL_TEST_${ROLE}_KEY_FILE ${pem})
  set(QL_TEST_${ROLE}_PUBLIC_KEY ${public})
endforeach()
set(QL_TEST_BUNDLE_IDENTIFIER ${QL_BUNDLE_IDENTIFIER})
set(QL_TEST_TEAM_IDENTIFIER "QLTESTTEAM")
set(QL_TEST_UPDATE_ORIGIN "https://updates.quillory.test")

ql_build_settings(ql_build_settings_test OBJECT
  BUNDLE_IDENTIFIER "${QL_TEST_BUNDLE_IDENTIFIER}" TEAM_IDENTIFIER "${QL_TEST_TEAM_IDENTIFIER}"
  MAKER_PUBLIC_KEY "${QL_TEST_MAKER_PUBLIC_KEY}" UPDATE_ORIGIN "${QL_TEST_UPDATE_ORIGIN}"
  UPDATE_PUBLIC_KEY "${QL_TEST_UPDATE_PUBLIC_KEY}")
# What a test needs to know of the variant, as compile definitions.
set(QL_TEST_SETTINGS_DEFINITIONS
  QL_TEST_MAKER_KEY_FILE="${QL_TEST_MAKER_KEY_FILE}" QL_TEST_UPDATE_KEY_FILE="${QL_TEST_UPDATE_KEY_FILE}"
  QL_TEST_TEAM_IDENTIFIER="${QL_TEST_TEAM_IDENTIFIER}" QL_TEST_UPDATE_ORIGIN="${QL_TEST_UPDATE_ORIGIN}")
