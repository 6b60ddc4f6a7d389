#!/usr/bin/env bash
# Long fuzz runs: builds the fuzz targets, runs them all in parallel for the
# given seconds (default 600), then reports each target's line coverage of
# the parser it drives.
#
#   scripts/fuzz.sh [seconds] [target...]
#
# CORVEL_FUZZ_JOBS      targets run at once (default: one per core, leaving two free)
# CORVEL_FUZZ_CORPUS    where the grown corpora are kept between runs, outside
#                       the repository (default: ~/.cache/corvel-fuzz)
# CORVEL_FUZZ_COVERAGE  0 skips the coverage report
#
# Findings (reproducers) go to build/fuzz/findings; the run then exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
cores=$(nproc)
jobs=${CORVEL_FUZZ_JOBS:-$(( cores > 3 ? cores - 2 : 1 ))}
grown=${CORVEL_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/corvel-fuzz}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

echo "== Fuzzing for ${seconds} s, ${jobs} targets at once; grown corpora in $grown =="
status=0
bash scripts/fuzz_run.sh build/fuzz/bin "$seconds" "$jobs" "$grown" build/fuzz/findings build/fuzz/logs "$@" \
  || status=1

[ "${CORVEL_FUZZ_COVERAGE:-1}" = "0" ] && exit $status

# Line coverage of each target's parser: the functions that take the outside
# bytes, over the seeds and the grown corpus, from a build with source-based
# coverage. Each entry: target; an extended regular expression over the
# demangled function names; the files that hold them.
parsers=(
  'datagram;corvel::(classify_datagram|decode_input_frame|encode_input_frame|DatagramQueues::add|\(anonymous namespace\)::(read|write)_le<);src/server/datagram.cpp src/server/dispatch.cpp'
  'device_name;corvel::(parse_device_name|\(anonymous namespace\)::(trim|is_control))\(;src/server/datagram.cpp'
  'dispatch;corvel::(dispatch_[a-z_]+<|evict_oldest_idle_peer<|token_accepted\(|handle_hello\(|handle_confirm\(|decrypt_data\(|derive_session_keys\(|confirm_tag\(|apply_batch<);src/server/dispatch.h src/server/dispatch.cpp src/server/vyr.cpp src/server/batch.h'
  'control_data;corvel::(find_arrival\(|\(anonymous namespace\)::(usable_reply_source\(|read_native<));src/server/net.cpp'
  'pairing_key_file;corvel::(load_or_create_pairing_key\(std::function|parse_key_text\(|psk_input\(|decode_hex_pairs\(|HexPairs::next\();src/server/pairing_key.cpp'
  'wlan_restore_file;corvel::(recover_wlan_settings\(|parse_restore_line\(|format_restore_line\(|\(anonymous namespace\)::(parse_hex_pair|parse_guid_token|parse_value_token|value_text)\();src/netenv/wlan_tuner.cpp'
  'command_line;corvel::(parse_arguments\(|parse_port_value\(|parse_key_value\(|\(anonymous namespace\)::printable\();src/server/cli.cpp'
  'ws_stream;corvel::(WsFrameReader::|ws_handshake\(|is_allowed_origin\(|\(anonymous namespace\)::(ends_with_blank_line|split_lines|name_is)\();src/usb/ws_frame.cpp src/usb/ws_handshake.cpp'
  'adb_devices;corvel::(AdbDeviceCursor::AdbDeviceCursor\(|next_adb_device\(|adb_tunnel_pass\();src/usb/adb_tunnel.cpp'
  'update_manifest;corvel::(parse_version\(|compare_versions\(|is_newer_version\(|parse_manifest\(|\(anonymous namespace\)::(parse_version_piece\(|ManifestReader::));src/ui/update_check.cpp'
  'feedback_ticket;corvel::(is_valid_email\(|count_chars\(|feedback_ticket_json\(|\(anonymous namespace\)::(has_white_space|append_json_string)\();src/ui/feedback_ticket.cpp'
)

cmake --preset fuzz-coverage >/dev/null
cmake --build --preset fuzz-coverage -j "$jobs" >/dev/null
cov=build/fuzz-coverage/profiles
rm -rf "$cov" && mkdir -p "$cov"
echo "== Line coverage of each target's parser =="
for entry in "${parsers[@]}"; do
  IFS=';' read -r t names files <<<"$entry"
  [ -x "build/fuzz-coverage/bin/fuzz_$t" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $t "* ]]; then continue; fi
  mkdir -p "$grown/$t"
  LLVM_PROFILE_FILE="$cov/$t.profraw" "build/fuzz-coverage/bin/fuzz_$t" -runs=0 "$grown/$t" "fuzz/corpus/$t" \
    >"$cov/$t.log" 2>&1 || true
  llvm-profdata-16 merge -sparse "$cov/$t.profraw" -o "$cov/$t.profdata"
  # shellcheck disable=SC2086
  llvm-cov-16 report "build/fuzz-coverage/bin/fuzz_$t" -instr-profile="$cov/$t.profdata" -show-functions \
    -Xdemangler=c++filt $files >"$cov/$t.functions.txt" 2>/dev/null || true
  # Each function row ends in nine columns: regions, missed, cover, lines,
  # missed, cover, branches, missed, cover.
  PARSER="$names" awk -v t="$t" '
    NF >= 10 && $NF ~ /%$/ && $(NF-5) ~ /^[0-9]+$/ {
      name = $0; for (i = 0; i < 9; i++) sub(/ +[^ ]+ *$/, "", name); gsub(/\[abi:cxx11\]/, "", name);
      if (name ~ ENVIRON["PARSER"]) { total += $(NF-5); missed += $(NF-4); fns++ }
    }
    END {
      if (total > 0) printf "coverage %-18s %d of %d lines (%.1f%%) in %d functions\n", t, total - missed, total, 100 * (total - missed) / total, fns;
      else printf "coverage %-18s no parser function found\n", t;
    }' "$cov/$t.functions.txt"
done
exit $status
