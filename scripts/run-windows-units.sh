#!/usr/bin/env bash
# The unit tests of the Windows build under Wine (make test-windows): the platform layer's own
# first (processes, handles, the lock file, replaced files), then every other unit built for
# Windows. Wine keeps its prefix in BUILD_DIR/wine-prefix/ unless PEMROX_WINEPREFIX names one.
#
#   scripts/run-windows-units.sh [BUILD_DIR]        (default build-windows)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
units=$build/tests/unit_tests.exe
[ -f "$units" ] || { echo "no $units: build the unit_tests target of $build first" >&2; exit 1; }
command -v wine >/dev/null || { echo "wine is not installed: run scripts/install-deps.sh" >&2; exit 1; }
export WINEPREFIX=${PEMROX_WINEPREFIX:-$build/wine-prefix}
export WINEDEBUG=-all
# Before any unit makes a window (the tray's): the desktop keeps the display driver it starts with.
"$root/scripts/wine-prefix.sh" "$WINEPREFIX"

# Left out under Wine, each for what Wine (8.0) does not do; they run on a Windows machine.
# Symbolic links, which Wine cannot make:
wine_lacks=(
  'Names/ResolveTest.*' 'Ways/RootedUseTest.*' 'ComponentWalk.*' 'Lineage.*' 'Unconfined.*'
  'ProtectedFoldersTest.*' 'ArchiveTest.NeverWritesThroughALinkedFolder'
  'ArchiveTest.ReplacesALinkedFileInsteadOfFollowingIt'
  'FolderWalkTest.AFolderThatCannotBeOpenedIsAnEmptyWalk'
  'FolderWalkTest.CountsRegularFilesAtAnyDepthAndFollowsNoLink'
  'SearchTreeTest.LinkedFoldersAreNotEnteredAndDanglingLinksAreSkipped'
  # the rename that replaces a file others have open (FileRenameInformationEx)
  'PlatformFiles.AFileHeldOpenByAnotherProcessIsReplacedWholeAndAtOnce'
)
# Left out until the tests have a Windows form: they expect POSIX paths ("/etc/x" as absolute),
# permission bits, POSIX programs (sh) or the removal of a folder another handle has open.
posix_tests=(
  'ChildPath.JoinsAndNormalises' 'TokenRecord.RoundTripsOfTheReferenceForm'
  'FolderWalkTest.EntriesRemovedBetweenStepsAreSkipped'
  'FolderWalkTest.FoldersBelowTheDepthBoundAreNotEntered'
  'SystemDependencyTest.AProgramOnTheSearchPathIsNotInstalledAgain'
  'SystemDependencyTest.CommandOutcomes'
  'PackageDependencyTest.APipFailureEndsTheFolderAndSkipsItsPrograms'
  'PackageDependencyTest.ProgramsInDeclarationOrder'
)
left_out=$(IFS=:; echo "${wine_lacks[*]}:${posix_tests[*]}")
echo "run-windows-units: left out under Wine: ${#wine_lacks[@]} patterns (no links, no replacing rename)," \
     "${#posix_tests[@]} tests with POSIX expectations" >&2

status=0
wine "$units" --gtest_filter="Platform*:-$left_out" || status=1
wine "$units" --gtest_filter="-Platform*:$left_out" || status=1
exit $status
