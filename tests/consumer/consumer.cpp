// consumer TRAIN_FILE TEST_FILE MODEL_FILE: trains a binary rule with the installed library, writes
// it as a model file, reads the file back and prints the test error of the rule read, as a user's
// program would.
#include <vesk/vesk.h>

#include <cstdint>
#include <cstdio>
#include <span>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  training_state train;
  training_state test;
  const output_sink discard;  // a null write: the library's text is dropped
  if (load_svmlight_file(train, argv[1], 0, discard) != 0 || load_svmlight_file(test, argv[2], 0, discard) != 0)
    return 1;
  // The image features come with the library: 256 entries per interior pixel of every level.
  if (texcode_pyr_get_dim(24, 24, 4) != 153'856) return 1;
  const vesk::training_problem problem{train.data_X, train.data_y, mxGetN(train.data_X), 0, nullptr, 1.0};
  vesk::training_parameters parameters;
  parameters.threads = 2;
  const vesk::training_result rule = vesk::train_classifier(problem, parameters);
  if (rule.refused()) {
    std::fprintf(stderr, "%s\n", rule.message.data());
    return 1;
  }
  const std::span<const double> W(rule.W.get(), mxGetM(train.data_X));
  const vesk::model_write_status written = vesk::save_model_file(
      argv[3], [&](std::FILE* file) { return vesk::write_binary_model(W, rule.bias, file); });
  if (!written.ok()) {
    std::fprintf(stderr, "Cannot write %s\n", written.name.c_str());
    return 1;
  }
  vesk::linear_model model;
  vesk::model_read_status status;
  if (!vesk::read_model_file(argv[3], model, status)) {
    std::fputs(vesk::model_fault_message(status, argv[3]).c_str(), stderr);
    return 1;
  }
  // Features of the test file beyond the training file's have no weight in the rule.
  std::uint32_t errors = 0;
  double score = 0.0;
  for (std::uint32_t j = 0; j < mxGetN(test.data_X); ++j)
    errors += vesk::predict(model, test.data_X, j, std::span(&score, 1)) != test.data_y[j];
  std::printf("vesk %s: exit flag %d, %zu weights read, test error %u of %u\n", VESK_VERSION, rule.exitflag,
              model.nDim, errors, mxGetN(test.data_X));
  return rule.exitflag > 0 ? 0 : 1;
}
