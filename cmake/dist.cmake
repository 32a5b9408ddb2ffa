# Writes pipe_slice_bundler-<version>-g<commit>.tar.gz, the tree of one
# commit under a folder of that name, and beside it the distinfo the
# FreeBSD port wants for it. git archive puts the commit's time on every
# member, and its own gzip (zlib at -9, no name or time in the gzip header)
# gives the same bytes wherever git and zlib are recent, where gzip(1)
# differs from one system to the next.
find_program(PSB_GIT git REQUIRED)
execute_process(COMMAND ${PSB_GIT} -C ${PSB_SOURCE_DIR} rev-parse --short=12 --verify
                        ${PSB_COMMIT}^{commit}
  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${PSB_GIT} -C ${PSB_SOURCE_DIR} log -1 --format=%ct ${hash}
  OUTPUT_VARIABLE committed OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(name pipe_slice_bundler-${PSB_VERSION}-g${hash})
set(tarball ${PSB_DIST_DIR}/${name}.tar.gz)
execute_process(COMMAND ${PSB_GIT} -C ${PSB_SOURCE_DIR}
                        -c "tar.tar.gz.command=git archive gzip"
                        archive --format=tar.gz -9 --prefix=${name}/ -o ${tarball} ${hash}
  COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 ${tarball} sha256)
file(SIZE ${tarball} size)
file(WRITE ${PSB_DIST_DIR}/distinfo "TIMESTAMP = ${committed}
SHA256 (${name}.tar.gz) = ${sha256}
SIZE (${name}.tar.gz) = ${size}
")
message(STATUS "${tarball}: ${size} bytes; distinfo beside it")
