#!/usr/bin/env bash
# tests/support/skip and scripts/lib/test-summary: a skip is recorded and exits 77, and fails under
# CI; the summary lists the recorded skips and the ctest skips that bypassed the helper, fails the
# run under CI only, and names what was left in the run's temporary folder.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/t31skip.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qF -- "$2" <<<"$1"; }
skip() { env -u CI T31_SKIP_LOG="$run/skips" "$root/tests/support/skip" "$@"; }
summary() { "$root/scripts/lib/test-summary" "$run"; }

run=$work/run
mkdir -p "$run/tmp"
out=$(skip pwsh A.one)
check "a skip exits 77" [ $? = 77 ]
check "the pwsh hint names the SDK that Debian lacks" has "$out" ".NET 10 SDK (Debian does not package it"
out=$(CI=true T31_SKIP_LOG="$run/skips" "$root/tests/support/skip" root B.two "$(printf 'two\nlines | and a bar')")
check "under CI a skip exits 1" [ $? = 1 ]
check "under CI it says FAIL with the hint" has "$out" "FAIL B.two: not run under CI: "
check "one line per skip, three fields" awk -F' [|] ' 'NF != 3 { bad = 1 } END { exit bad || NR != 2 }' "$run/skips"
skip nonsense C.x >/dev/null 2>&1
check "an unknown need is a usage error, not a skip" [ $? = 2 ]

# ctest's report as ctest 3.25 writes it: A.one recorded, C.three skipped without the helper.
cat >"$run/ctest-debug.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" skipped="2">
	<testcase name="A.one" classname="A.one" status="notrun"><skipped message="Skipped"/></testcase>
	<testcase name="C.three" classname="C.three" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/></testcase>
	<testcase name="D.ran" classname="D.ran" status="run"/>
</testsuite>
EOF
out=$(env -u CI "$root/scripts/lib/test-summary" "$run")
check "the summary does not fail a developer's run" [ $? = 0 ]
check "it counts every test that did not run" has "$out" "Not run here: 3 test(s)"
check "a skip that bypassed the helper is listed" has "$out" "C.three"
check "a test that ran is not" lacks "$out" "D.ran"
out=$(CI=true "$root/scripts/lib/test-summary" "$run")
check "under CI the summary fails the run" [ $? = 1 ]
: >"$run/skips"
rm "$run/ctest-debug.xml"
touch "$run/tmp/left-behind"
out=$(summary)
check "nothing skipped: said so, and CI passes" [ "$(CI=true summary >/dev/null; echo $?)" = 0 ]
check "what a test left in TMPDIR is named" has "$out" "left-behind"
check "no skip block without skips" has "$out" "Every test ran"
echo "$failures failure(s)"
[ "$failures" = 0 ]
