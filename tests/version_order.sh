#!/usr/bin/env bash
# The versions that cmake/version.cmake gives a checkout, in a scratch repository: their forms,
# and their order under dpkg (a later commit's package must sort above an earlier one's, or
# apt refuses the upgrade as a downgrade).
set -euo pipefail
root=$(cd "$1" && pwd)
dir=$(mktemp -d /tmp/mchversion.XXXXXX)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

git_in() {  # repo, git arguments...
  local repo=$1
  shift
  git -C "$repo" -c user.name=test -c user.email=test@localhost -c commit.gpgsign=false "$@"
}
commit() {  # repo, text
  echo "$2" >>"$1/file"
  git_in "$1" add file
  git_in "$1" commit -q -m "$2"
}
version_of() {  # checkout
  cmake -DSOURCE_DIR="$1" -DOUT_DIR="$dir/out" -DVERSION= -P "$root/cmake/version.cmake"
  cat "$dir/out/merchant_version.txt"
}
expect_form() {  # name, regular expression, version
  [[ $3 =~ $2 ]] || fail "$1: [$3] does not match [$2]"
}
expect_order() {  # name, earlier, later
  dpkg --compare-versions "$2" lt "$3" || fail "$1: [$2] does not sort before [$3]"
}

mkdir -p "$dir/out" "$dir/repo"
repo=$dir/repo
git_in "$repo" init -q
commit "$repo" first
first=$(version_of "$repo")
expect_form "untagged" '^0\.0\.0\+r1\.g[0-9a-f]{10}$' "$first"
commit "$repo" second
second=$(version_of "$repo")
expect_form "untagged, one commit later" '^0\.0\.0\+r2\.g[0-9a-f]{10}$' "$second"
expect_order "untagged commits" "$first" "$second"
# Packages of the earlier form 0.0.0+g<hash>, whatever their hash, are upgraded by it.
for earlier in 0.0.0+g0123456789 0.0.0+gfedcba9876 0.0.0+gfedcba9876.dirty; do
  expect_order "the earlier form" "$earlier" "$first"
done
# Nine commits later the count gains a digit: compared as numbers, not as text.
for n in 3 4 5 6 7 8 9 10; do commit "$repo" "commit $n"; done
tenth=$(version_of "$repo")
expect_form "untagged, ten commits" '^0\.0\.0\+r10\.g[0-9a-f]{10}$' "$tenth"
expect_order "count of ten after two" "$second" "$tenth"

echo changed >>"$repo/file"
dirty=$(version_of "$repo")
expect_form "uncommitted changes" '^0\.0\.0\+r10\.g[0-9a-f]{10}\.dirty$' "$dirty"
git_in "$repo" checkout -q -- file

git_in "$repo" tag v1.2.0
tagged=$(version_of "$repo")
expect_form "on a tag" '^1\.2\.0$' "$tagged"
expect_order "a tag after the untagged commits" "$tenth" "$tagged"
commit "$repo" "after the tag"
after_tag=$(version_of "$repo")
expect_form "after a tag" '^1\.2\.0\+1\.g[0-9a-f]{10}$' "$after_tag"
expect_order "a commit after the tag" "$tagged" "$after_tag"

# A shallow clone cannot count its commits: it sorts before every counted version.
git_in "$dir" clone -q --depth 1 "file://$repo" shallow 2>/dev/null
shallow=$(version_of "$dir/shallow")
expect_form "shallow clone" '^0\.0\.0~shallow\.g[0-9a-f]{10}$' "$shallow"
expect_order "shallow before counted" "$shallow" "$first"

if [ "$failures" -ne 0 ]; then
  echo "FAILED: $failures check(s) failed"
  exit 1
fi
echo "PASSED"
