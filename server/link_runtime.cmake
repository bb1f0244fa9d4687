# Makes DST a hard link to SRC, or a copy when both are not on one file system.
file(REMOVE "${DST}")
file(CREATE_LINK "${SRC}" "${DST}" COPY_ON_ERROR)
