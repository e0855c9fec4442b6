# The public key built into the launcher. Without EMBERTIDE_PUBLIC_KEY_FILE a development key
# pair is generated once into the build tree: dev.pub is built in, dev.key (mode 0600) signs
# the demo's and the whole-program tests' releases. No private key is ever committed.
set(EMBERTIDE_DEV_KEY_DIR "${CMAKE_BINARY_DIR}/dev-key")
if(EMBERTIDE_PUBLIC_KEY_FILE)
  set(EMBERTIDE_KEY_FILE "${EMBERTIDE_PUBLIC_KEY_FILE}")
else()
  set(EMBERTIDE_KEY_FILE "${EMBERTIDE_DEV_KEY_DIR}/dev.pub")
  if(NOT EXISTS "${EMBERTIDE_KEY_FILE}")
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    file(MAKE_DIRECTORY "${EMBERTIDE_DEV_KEY_DIR}")
    execute_process(
      COMMAND sh -c "umask 077 && openssl genpkey -algorithm ed25519 -out dev.pem \
        && openssl pkey -in dev.pem -outform DER | tail -c 32 | base64 > dev.key \
        && openssl pkey -in dev.pem -pubout -outform DER | tail -c 32 | base64 > dev.pub \
        && chmod 644 dev.pub && rm dev.pem"
      WORKING_DIRECTORY "${EMBERTIDE_DEV_KEY_DIR}"
      RESULT_VARIABLE key_result)
    if(NOT key_result EQUAL 0)
      message(FATAL_ERROR "could not generate the development key pair")
    endif()
    message(STATUS "Generated a development key pair in ${EMBERTIDE_DEV_KEY_DIR}")
  endif()
endif()
file(READ "${EMBERTIDE_KEY_FILE}" EMBERTIDE_PUBLIC_KEY_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${EMBERTIDE_KEY_FILE}")
