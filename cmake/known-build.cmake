# Script mode: writes known_builds.txt (OUT) listing IMAGE as the one older accepted build.
file(SIZE "${IMAGE}" size)
file(SHA256 "${IMAGE}" digest)
file(WRITE "${OUT}" "# Older Tova OS builds accepted on the robot: LENGTH SHA256\n${size} ${digest}\n")
