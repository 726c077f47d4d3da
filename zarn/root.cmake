# Package `zarn`: the client channel and the server runtime. Included at the end of
# zarn/CMakeLists.txt, after every package it builds on.

set(ZARN_CHANNEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rpc_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_config.cc)

# The service config is read with simdjson (imported targets are per directory, so it is found
# here too).
find_package(simdjson REQUIRED)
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
    simdjson::simdjson
    # toRPCErr recognises the transport's ConnectionError.
    zarn_internal_transport)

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
    ${CMAKE_CURRENT_LIST_DIR}/init.cc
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

# Request tracing: the in-process trace layer and the trace records of both sides of a call.
zarn_library(zarn_trace
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace.cc
  DEPS zarn_base protobuf::libprotobuf)

# The server runtime: registration, the accept loop and connection set-up, stream dispatch, unary
# and streaming calls, Stop and GracefulStop.
zarn_library(zarn_server
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/handler_gate.cc
    ${CMAKE_CURRENT_LIST_DIR}/server.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_http.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_serve.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_stream.cc
  DEPS
    zarn_base
    zarn_channel
    zarn_codes
    zarn_credentials
    zarn_encoding
    zarn_encoding_proto
    zarn_internal_binarylog
    zarn_internal_channelz
    zarn_internal_transport_handler
    zarn_internal_transport_server
    zarn_metadata
    zarn_peer
    zarn_stats
    zarn_status
    zarn_trace
    zarn_zarnlog)

# A small test service of the server's own tests (tests/server uses it too), with a fake
# transport for in-process dispatch tests.
zarn_proto_library(zarn_server_testproto
  PROTOS ${CMAKE_CURRENT_LIST_DIR}/server_test.proto)
zarn_library(zarn_server_testing
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_testing.cc
  DEPS zarn_server zarn_server_testproto)

zarn_test(zarn_server_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/handler_gate_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_serve_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/server_stream_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/trace_test.cc
  DEPS zarn_server_testing zarn_internal_transport_client
  LABEL unit
  TSAN)

# Calls over the client channel: Invoke, client streams with attempts and retries, call options,
# streams on one subchannel. Request tracing (trace.cc) is shared with the server; its own target
# so either side can carry it.
if(NOT TARGET zarn_trace)
  zarn_library(zarn_trace
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace.cc
    DEPS zarn_base protobuf::libprotobuf)
endif()

zarn_library(zarn_calls
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/call.cc
    ${CMAKE_CURRENT_LIST_DIR}/call_options.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream_retry.cc
    ${CMAKE_CURRENT_LIST_DIR}/subchannel_stream.cc
  DEPS
    zarn_clientconn
    zarn_trace
    zarn_internal_balancerload
    zarn_internal_binarylog
    zarn_internal_zarnrand
    zarn_peer
    zarn_stats)

zarn_test(zarn_calls_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/call_options_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/stream_retry_test.cc
  DEPS zarn_calls zarn_vantle_rpc
  LABEL unit)
