# Package `zarn`: the client channel and the server runtime. Included at the end of
# zarn/CMakeLists.txt, after every package it builds on.

set(ZARN_CHANNEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rpc_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_config.cc)

# toRPCErr recognises the transport's ConnectionError. TODO(cleanup): drop the fallback once the
# transport library carries connection_error.cc itself.
set(_zarn_transport_sources "")
if(TARGET zarn_internal_transport)
  get_target_property(_zarn_transport_sources zarn_internal_transport SOURCES)
endif()
if("connection_error.cc" IN_LIST _zarn_transport_sources)
  set(ZARN_CHANNEL_TRANSPORT zarn_internal_transport)
else()
  list(APPEND ZARN_CHANNEL_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/internal/transport/connection_error.cc)
endif()

zarn_library(zarn_channel
  SOURCES ${ZARN_CHANNEL_SOURCES}
  DEPS
    zarn_base
    zarn_codes
    zarn_status
    zarn_metadata
    zarn_encoding
    zarn_zarnlog
    zarn_balancer
    zarn_internal
    zarn_serviceconfig
    ${ZARN_CHANNEL_TRANSPORT})

zarn_test(zarn_service_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_config_test.cc
  DEPS zarn_channel
  LABEL unit)

zarn_test(zarn_rpc_util_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_util_test.cc
  DEPS zarn_channel zarn_encoding_proto zarn_vantle_rpc
  LABEL unit)

# HTTP CONNECT proxy dialing, the channel's default dialer. libcurl serves only its URL parser.
pkg_check_modules(ZARN_CURL REQUIRED IMPORTED_TARGET libcurl)
zarn_library(zarn_proxy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy.cc
  DEPS zarn_base PkgConfig::ZARN_CURL)

zarn_test(zarn_proxy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cc
  DEPS zarn_proxy)

# The client channel: dial settings, the channel and its subchannels, the adapters, the blocking
# picker and pick-first.
zarn_library(zarn_clientconn
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/addrconn.cc
    ${CMAKE_CURRENT_LIST_DIR}/balancer_conn_wrappers.cc
    ${CMAKE_CURRENT_LIST_DIR}/clientconn.cc
    ${CMAKE_CURRENT_LIST_DIR}/dialoptions.cc
    ${CMAKE_CURRENT_LIST_DIR}/pickfirst.cc
  DEPS
    zarn_channel
    zarn_connectivity
    zarn_credentials
    zarn_encoding_proto
    zarn_internal_backoff
    zarn_internal_channelz
    zarn_internal_envconfig
    zarn_internal_transport_client
    zarn_proxy
    zarn_resolver
    zarn_resolver_passthrough)

zarn_test(zarn_clientconn_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clientconn_test.cc
  DEPS zarn_clientconn zarn_vantle_rpc
  LABEL unit
  TSAN)

