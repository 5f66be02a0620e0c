# Build-time values of the hosted service and the release process. A maker overrides them
# with -D on the first configure (see README). They reach the code through build_config.h.
set(CINEVO_START_URL "https://www.haldencloud.example" CACHE STRING
    "Start page of the hosted application (https, empty path)")
set(CINEVO_TRACKED_DOMAINS
    "haldencloud.example;halden.example;haldencloud.example.cn;halden.example.cn" CACHE STRING
    "Service domains, in order: global cloud, global maker, China cloud, China maker")
set(CINEVO_GLOBAL_WEB_HOST "www.haldencloud.example" CACHE STRING "Global regional web host")
set(CINEVO_CHINA_WEB_HOST "www.haldencloud.example.cn" CACHE STRING "China regional web host")
set(CINEVO_SIGN_IN_COOKIES "X-HALDEN-SESSION-TOKEN;X-HALDEN-WEBAUTH-TOKEN" CACHE STRING
    "Sign-in cookie names: session token, web-authentication token")
set(CINEVO_UPDATER_ENDPOINT
    "https://releases.cinevo.example/cinevo/releases/latest/download/latest.json" CACHE STRING
    "Release manifest addresses, tried in order, separated by spaces")
set(CINEVO_UPDATER_PUBKEY_FILE "${CMAKE_SOURCE_DIR}/app/updater.pub" CACHE FILEPATH
    "minisign public key file that release signatures are verified against")
set(CINEVO_IDENTIFIER "org.cinevo.cinevo" CACHE STRING "Application identifier")

list(LENGTH CINEVO_TRACKED_DOMAINS _n)
if(NOT _n EQUAL 4)
  message(FATAL_ERROR "CINEVO_TRACKED_DOMAINS needs exactly four domains")
endif()
list(LENGTH CINEVO_SIGN_IN_COOKIES _n)
if(NOT _n EQUAL 2)
  message(FATAL_ERROR "CINEVO_SIGN_IN_COOKIES needs exactly two names")
endif()
list(GET CINEVO_TRACKED_DOMAINS 0 CINEVO_DOMAIN_0)
list(GET CINEVO_TRACKED_DOMAINS 1 CINEVO_DOMAIN_1)
list(GET CINEVO_TRACKED_DOMAINS 2 CINEVO_DOMAIN_2)
list(GET CINEVO_TRACKED_DOMAINS 3 CINEVO_DOMAIN_3)
list(GET CINEVO_SIGN_IN_COOKIES 0 CINEVO_COOKIE_0)
list(GET CINEVO_SIGN_IN_COOKIES 1 CINEVO_COOKIE_1)
string(TOUPPER "${CINEVO_COOKIE_0}" CINEVO_COOKIE_0)
string(TOUPPER "${CINEVO_COOKIE_1}" CINEVO_COOKIE_1)

# The public key file is a comment line and a key line; the setting is the whole file in base64.
file(READ "${CINEVO_UPDATER_PUBKEY_FILE}" _pub)
execute_process(COMMAND base64 -w0 "${CINEVO_UPDATER_PUBKEY_FILE}"
                OUTPUT_VARIABLE CINEVO_UPDATER_PUBKEY OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/cinevo/build_config.h @ONLY)
add_library(cinevo_build_config INTERFACE)
target_include_directories(cinevo_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)
