# Generates C++ messages and gRPC stubs for every proto/public/<pkg>/v1/*.proto.
# The packages are named public.*, and protoc would write `namespace public`,
# a C++ keyword: the generated files are rewritten to `public_`. Names on the
# wire (descriptors, method paths) keep "public".
set(TARN_PROTO_ROOT ${CMAKE_SOURCE_DIR}/proto)
set(TARN_PROTO_INCLUDE_DIR ${CMAKE_BINARY_DIR}/gen)
file(GLOB_RECURSE TARN_PROTO_FILES CONFIGURE_DEPENDS ${TARN_PROTO_ROOT}/*.proto)
set(TARN_PROTO_SOURCES "")
find_program(TARN_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

foreach(proto ${TARN_PROTO_FILES})
  file(RELATIVE_PATH rel ${TARN_PROTO_ROOT} ${proto})
  string(REGEX REPLACE "\\.proto$" "" stem ${rel})
  set(outs
    ${TARN_PROTO_INCLUDE_DIR}/${stem}.pb.cc ${TARN_PROTO_INCLUDE_DIR}/${stem}.pb.h
    ${TARN_PROTO_INCLUDE_DIR}/${stem}.grpc.pb.cc ${TARN_PROTO_INCLUDE_DIR}/${stem}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARN_PROTO_INCLUDE_DIR}
    COMMAND protobuf::protoc --proto_path=${TARN_PROTO_ROOT}
            --cpp_out=${TARN_PROTO_INCLUDE_DIR} --grpc_out=${TARN_PROTO_INCLUDE_DIR}
            --plugin=protoc-gen-grpc=${TARN_GRPC_CPP_PLUGIN} ${proto}
    COMMAND sed -i -e "s/namespace public {/namespace public_ {/g"
            -e "s/\\([^A-Za-z0-9_]\\)public::/\\1public_::/g" ${outs}
    DEPENDS ${proto}
    COMMENT "protoc ${rel}"
    VERBATIM)
  list(APPEND TARN_PROTO_SOURCES
    ${TARN_PROTO_INCLUDE_DIR}/${stem}.pb.cc ${TARN_PROTO_INCLUDE_DIR}/${stem}.grpc.pb.cc)
endforeach()

if(TARN_PROTO_SOURCES)
  add_custom_target(tarn_protos DEPENDS ${TARN_PROTO_SOURCES})
endif()
