# The fuzz harnesses' cases, built with this program's compiler, replay every committed corpus
# input and every input that ever made a harness fail.
target_sources(test_fuzzreplay PRIVATE
  ${CMAKE_SOURCE_DIR}/fuzz/common/FuzzCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/common/KeptSystem.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/common/ReplyDevice.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/common/ReplyCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/common/PluggedDevice.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/ini/IniImportCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/ini/SavedSettingsCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/descriptors/DescriptorCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/asio/AsioCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/asio/AsioSteps.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/replies1/RepliesCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/ks/KsCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/ks/KsSteps.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/iso/IsoCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/iso/IsoDevice.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/isostream/IsoStreamCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/replies2/Replies2Case.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/replyunits1/KeptReplyCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/replyunits1/ReplyUnits1Case.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/replyunits2/ReplyUnits2Case.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/descwalk/DescWalkCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/descparse/DescParseCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/iniparse/IniParseCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/ksrequests/KsRequestsCase.cpp
  ${CMAKE_SOURCE_DIR}/fuzz/asiocontrols/AsioControlsCase.cpp)
target_include_directories(test_fuzzreplay PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
# Only the files that read the inputs see their folder (an absolute path in every file's flags
# would keep the compiler cache from serving a checkout in another folder).
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/CorpusReplay.cpp ${CMAKE_CURRENT_LIST_DIR}/IniCorpusTest.cpp
             APPEND PROPERTY COMPILE_DEFINITIONS USBAUDIO_FUZZ_DIR="${CMAKE_SOURCE_DIR}/fuzz")
# The tests are listed from the inputs when the program is linked: a changed input relinks it.
file(GLOB_RECURSE FUZZ_REPLAY_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/fuzz/corpus/* ${CMAKE_SOURCE_DIR}/fuzz/regressions/*)
set_property(TARGET test_fuzzreplay APPEND PROPERTY LINK_DEPENDS ${FUZZ_REPLAY_INPUTS})
# The cases run the driver with the tool's session and report.
target_link_libraries(test_fuzzreplay PRIVATE usbaudio-tool)

# Each harness's inputs run in one process, one after another, as its fuzzer runs them: the cases
# carry nothing from one input to the next (KeptSystemTest holds that), and a process for each
# input cost more than the inputs themselves under the sanitizers. Every input is still a test of
# its own in gtest's report.
set(AREA_TEST_FILTER "-Inputs/HarnessCorpus.*")
file(GLOB FUZZ_REPLAY_HARNESSES LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/fuzz/corpus
     CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/corpus/*)
list(REMOVE_ITEM FUZZ_REPLAY_HARNESSES ini)  # IniCorpusTest replays the INI import's
foreach(harness ${FUZZ_REPLAY_HARNESSES})
  add_test(NAME fuzzreplay.Inputs/${harness}
           COMMAND test_fuzzreplay "--gtest_filter=Inputs/HarnessCorpus.RunsClean/${harness}_*")
  set_tests_properties(fuzzreplay.Inputs/${harness} PROPERTIES TIMEOUT ${USBAUDIO_TEST_TIMEOUT})
endforeach()
