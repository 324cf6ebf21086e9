# Fixed settings of the build: one header, and their values in one translation
# unit per variant. The shipped values form the library orvane_settings, which
# every program links through orvane_common. The demo's values (the loopback
# simulator) form orvane_settings_demo, an object library that the demo
# program links directly: its definitions come first on the link line, so
# the linker never takes the shipped member from the archive (a mix-up would
# fail the link with duplicate symbols, never pass silently).

set(ORVANE_UPSTREAM_BASE "https://open.bigmodel.cn" CACHE STRING "Provider API origin")
set(ORVANE_DEFAULT_SERVER "https://tandemix.net" CACHE STRING "Default platform base URL")
set(ORVANE_LEGACY_SERVER_DOMAIN "brontal.net" CACHE STRING "Legacy platform domain")
set(ORVANE_PROVIDER_CONSOLE "open.bigmodel.cn" CACHE STRING "Provider web console domain")
# Settings the page carries: the redeem page's host (platform site host) and the
# elided key sample shown as the key field's placeholder.
string(REGEX REPLACE "^[a-z]+://" "" _orvane_default_host "${ORVANE_DEFAULT_SERVER}")
string(REGEX REPLACE "/.*$" "" _orvane_default_host "${_orvane_default_host}")
set(ORVANE_REDEEM_HOST "${_orvane_default_host}" CACHE STRING "Host of the platform's redeem page")
set(ORVANE_KEY_SAMPLE "5f2c81…​.Qx…​" CACHE STRING "Key placeholder sample (ellipses followed by zero-width spaces)")

# The demo: the same program against the simulator of scripts/demo.sh.
set(ORVANE_DEMO_PLATFORM "http://127.0.0.1:47810" CACHE STRING "The demo's platform (the simulator)")
set(ORVANE_DEMO_PROVIDER "http://127.0.0.1:47811" CACHE STRING "The demo's provider (the simulator)")

# How the window comes back after it was closed: the Dock and Command-R on
# macOS; the notice, the tray icon and a second launch elsewhere.
if(APPLE)
  set(_orvane_macos_texts ON)
else()
  set(_orvane_macos_texts OFF)
endif()
option(ORVANE_MACOS_TEXTS "Texts that name the Dock and Command-R" ${_orvane_macos_texts})
if(ORVANE_MACOS_TEXTS)
  set(ORVANE_HIDE_NOTICE_SUBTITLE "窗口已收进 Dock")
  set(ORVANE_HIDE_NOTICE_BODY "买家请求继续从本机转发。点 Dock 右侧的 Orvane 窗口缩略图即可恢复，或按 ⌘R（菜单「文件 → 显示主窗口」）。")
  set(ORVANE_RESTORE_TIP "关窗收进 Dock 后台，⌘R 唤起")
else()
  set(ORVANE_HIDE_NOTICE_SUBTITLE "窗口已收起，仍在后台出租")
  set(ORVANE_HIDE_NOTICE_BODY "买家请求继续从本机转发。点这条通知、托盘里的 Orvane 图标，或再次打开 Orvane，即可恢复窗口。")
  set(ORVANE_RESTORE_TIP "关窗收进后台继续出租，点托盘图标或再次打开 Orvane 唤起")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h ${CMAKE_BINARY_DIR}/generated/orvane/settings.h COPYONLY)

# Writes one variant's values from the variables of the caller's scope.
function(orvane_settings_source variant out)
  set(ORVANE_SETTINGS_VARIANT ${variant})
  if(NOT DEFINED ORVANE_UPSTREAM_BASE_EXPR)
    set(ORVANE_UPSTREAM_BASE_EXPR "\"${ORVANE_UPSTREAM_BASE}\"")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.cpp.in ${CMAKE_BINARY_DIR}/generated/settings_${variant}.cpp @ONLY)
  set(${out} ${CMAKE_BINARY_DIR}/generated/settings_${variant}.cpp PARENT_SCOPE)
endfunction()

# Sets the demo's values in the caller's scope (for the page files too).
macro(orvane_use_demo_values)
  set(ORVANE_UPSTREAM_BASE "${ORVANE_DEMO_PROVIDER}")
  set(ORVANE_DEFAULT_SERVER "${ORVANE_DEMO_PLATFORM}")
  string(REGEX REPLACE "^[a-z]+://" "" ORVANE_REDEEM_HOST "${ORVANE_DEMO_PLATFORM}")
  string(REGEX REPLACE "/.*$" "" ORVANE_REDEEM_HOST "${ORVANE_REDEEM_HOST}")
endmacro()

orvane_settings_source(shipped _orvane_settings_shipped)
add_library(orvane_settings STATIC ${_orvane_settings_shipped})
target_include_directories(orvane_settings PUBLIC ${CMAKE_BINARY_DIR}/generated)

block()
  orvane_use_demo_values()
  orvane_settings_source(demo _orvane_settings_demo)
  add_library(orvane_settings_demo OBJECT ${_orvane_settings_demo})
  target_include_directories(orvane_settings_demo PUBLIC ${CMAKE_BINARY_DIR}/generated)
endblock()

# The tests' relay (orvane-relay-loopback), linked the demo's way: its
# provider is on loopback where the test says (ORVANE_TEST_UPSTREAM), a port
# that refuses when unset, so no test can reach the real one.
block()
  set(ORVANE_SETTINGS_PRELUDE [=[
#include <cstdlib>

namespace {
const char* loopbackUpstream() {
  const char* at = std::getenv("ORVANE_TEST_UPSTREAM");
  return at && *at ? at : "http://127.0.0.1:9";
}
}  // namespace
]=])
  set(ORVANE_UPSTREAM_BASE_EXPR "loopbackUpstream()")
  orvane_settings_source(loopback _orvane_settings_loopback)
  add_library(orvane_settings_loopback OBJECT ${_orvane_settings_loopback})
  target_include_directories(orvane_settings_loopback PUBLIC ${CMAKE_BINARY_DIR}/generated)
endblock()
