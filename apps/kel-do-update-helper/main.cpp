/*
 * Runs helper_main on the command line with one constant settings object, which lasts until the
 * process exits, and returns its result.
 */
#include "updater/helper.hpp"

int main(int argc, char** argv) {
  static const keldo::updater::HelperBuildSettings settings{KELDO_HELPER_VERSION, KELDO_HELPER_ENDPOINT,
                                                            KELDO_HELPER_PUBKEY, KELDO_HELPER_TARGET};
  return keldo::updater::helper_main(argc, argv, settings);
}
