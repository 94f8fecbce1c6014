# Writes the manual page with the version filled in:
#   cmake -DIN=page -DOUT=page -DQUORVIN_PACKAGE_VERSION=v -P manpage.cmake
configure_file(${IN} ${OUT} @ONLY)
