# The fuzz harnesses' cases, built with this program's compiler, replay every committed corpus
# input and every input that ever made a harness fail.
target_sources(test_fuzzreplay PRIVATE
  ${CMAKE_SOURCE_DIR}/fuzz/common/FuzzCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/common/ReplyDevice.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/common/ReplyCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/ini/IniImportCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/ini/SavedSettingsCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/descriptors/DescriptorCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/asio/AsioCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/replies1/RepliesCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/ks/KsCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/iso/IsoCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/replies2/Replies2Case.cpp)
target_include_directories(test_fuzzreplay PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_definitions(test_fuzzreplay PRIVATE USBAUDIO_FUZZ_DIR="${CMAKE_SOURCE_DIR}/fuzz")
