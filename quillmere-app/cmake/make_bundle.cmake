# Assembles the application folder BUNDLE from the executable APP, the
# carried program PROGRAM and the icon files ICONS: built beside it, then put
# in its place, so that a half-made bundle is never left under its name.

set(fresh ${BUNDLE}.new)
file(REMOVE_RECURSE ${fresh})
file(MAKE_DIRECTORY ${fresh}/Contents/MacOS ${fresh}/Contents/Resources)
file(COPY_FILE ${APP} ${fresh}/Contents/MacOS/quillmere-app)
file(COPY_FILE ${PROGRAM} ${fresh}/Contents/MacOS/quillmere)
if(ICONS)
  file(COPY ${ICONS} DESTINATION ${fresh}/Contents/Resources)
endif()
file(REMOVE_RECURSE ${BUNDLE})
file(RENAME ${fresh} ${BUNDLE})
