#!/usr/bin/env bash
# Installs what is missing, checks the formatting (REMOTE_CHECK_FORMAT=0 skips it), builds, and runs
# the whole test suite: first the Release build (unit, peer and gui tests), then the tests of
# the modules below the application (everything that reads bytes from outside: documents, the
# sync folder, the protocols, the terminal) again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and last the queue and worker tests under ThreadSanitizer. Fails when any test fails or a file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

# Formatting: every C++ file as .clang-format lays it out. Checked first, as it takes seconds.
if [ "${REMOTE_CHECK_FORMAT:-1}" = 1 ]; then
  find src tests bench fuzz -name '*.cpp' -o -name '*.h' | sort | xargs clang-format --dry-run -Werror
fi

# The benchmarks are built and run by scripts/bench.sh in their own build; not compiled here.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DREMOTE_BENCH=OFF
cmake --build build/release
QT_QPA_PLATFORM=offscreen ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 300

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREMOTE_SANITIZE=ON -DREMOTE_GUI=OFF -DREMOTE_APP=OFF -DREMOTE_BENCH=OFF
cmake --build build/sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs" -LE gui --timeout 600

# ThreadSanitizer: only what shares state between threads (the queues, the SSH and VNC workers
# and the device decoder thread), to keep the run short.
tsan_targets=(platform_queue_tests ssh_session_tests ssh_peer_tests vnc_unit_tests vnc_peer_tests device_tests)
tsan_tests='^(BoundedQueue|OneShot|Slot|SshSession|SshSessionPeer|VncWorker|VncPeer[A-Za-z0-9]*|DecoderThread)\.'
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREMOTE_TSAN=ON -DREMOTE_GUI=OFF -DREMOTE_APP=OFF -DREMOTE_BENCH=OFF
cmake --build build/tsan --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -R "$tsan_tests" --timeout 600
