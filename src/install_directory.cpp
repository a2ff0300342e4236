#include "src/global_config.h"

#include "common/env/multi_inst.h"

// The default folders on drive C. The drive choice (candidate drives, the
// required space and the folders asked for on the command line) builds on
// this.
void GlobalConfig::InitDefaultDirectory() {
  const std::u16string drive = u"C:";
  install_directory = drive + u"\\Program Files\\Corvane\\Nuvarel";
  data_directory = drive + u"\\Program Files\\Corvane\\NuvarelData";
  component_directory = JoinPath(data_directory, u"Component");
}
