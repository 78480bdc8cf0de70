# The Python binding, the build's copy with its prototype table, goes into the
# site directory of the prefix: Debian's lib/python3/dist-packages for /usr on
# Debian (the package's case), where every Debian Python 3 looks; elsewhere
# lib/python3.X/site-packages of the Python that configured this build, which
# a Python under that prefix (or PYTHONPATH) sees. The prefix is known only
# when installing (cmake --install --prefix, the package's /usr), so the
# directory is chosen then. A link libqm4170.so.0 in the package leads to the
# installed library: the binding loads the library next to it first.
set(QM4170_PYTHON_SOURCE ${QM4170_PYTHON_PACKAGE})
set(QM4170_PYTHON_VERSION ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
string(CONFIGURE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND EXISTS /etc/debian_version)
    set(site lib/python3/dist-packages)
  else()
    set(site lib/python@QM4170_PYTHON_VERSION@/site-packages)
  endif()
  file(INSTALL "@QM4170_PYTHON_SOURCE@" DESTINATION "${CMAKE_INSTALL_PREFIX}/${site}"
       FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  set(package "${CMAKE_INSTALL_PREFIX}/${site}/qm4170")
  file(RELATIVE_PATH library "${package}" "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/libqm4170.so.0")
  message(STATUS "Installing: $ENV{DESTDIR}${package}/libqm4170.so.0 -> ${library}")
  file(CREATE_LINK "${library}" "$ENV{DESTDIR}${package}/libqm4170.so.0" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${package}/libqm4170.so.0")
]] install_python_package @ONLY)
install(CODE "${install_python_package}")
