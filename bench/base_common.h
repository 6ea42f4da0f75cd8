/* What every invocation must do, in the least code: look up the home
   directory in the user database and make sure its .config exists. */
#ifndef BASE_COMMON_H
#define BASE_COMMON_H

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char configDir[4096];

static void baseInit(void) {
  char buf[1024];
  struct passwd pw, *found = NULL;
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == NULL) _exit(1);
  snprintf(configDir, sizeof configDir, "%s/.config", pw.pw_dir);
  struct stat st;
  if (stat(configDir, &st) != 0 && errno == ENOENT) mkdir(configDir, 0755);
}

#endif
