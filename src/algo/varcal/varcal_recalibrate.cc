// VarCal's done stage: everything computed from the collected data. The
// order of the steps fixes the order of the generator's draws (jitter,
// normalisation, the two models, the shuffles, the plot grid), and with it
// the output: keep it.

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/output/output_file.h"
#include "algo/parts/vcf_output.h"
#include "algo/varcal/recal/gaussian_mixture.h"
#include "algo/varcal/recal/tranche.h"
#include "algo/varcal/varcal_algo.h"
#include "base/env_tunables.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/message.h"
#include "base/one_line_text.h"
#include "base/profile.h"
#include "readdata/reference/assembly_name.h"
#include "readdata/reference/fasta_handle.h"
#include "readdata/stream/io_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Logger kLog("VarCal");

// The casts hold because the Datum pointers in this stage point into data_ or the plot grid, which
// both store VariantDatum.
VariantDatum& variant(Datum* d) { return static_cast<VariantDatum&>(*d); }
const VariantDatum& variant(const Datum* d) { return static_cast<const VariantDatum&>(*d); }

}  // namespace

const char* guessRecalAssembly(const std::string& path) { return guessAssemblyName(path, false, "hg19"); }

// Runs once after the traversal: joins the shards' data, prints the counts, drops the readers,
// then transforms and recalibrates.
void VarCal::done() {
  gatherData();
  print_message("data size = %lu\n", static_cast<unsigned long>(data_.size()));
  unsigned long training = 0, truth = 0, known = 0, bad = 0;
  for (const VariantDatum& d : data_) {
    training += d.training;
    truth += d.truth;
    known += d.known;
    bad += d.bad;
  }
  print_message("training = %lu, truth = %lu, known = %lu, bad = %lu\n", training, truth, known, bad);
  // A debugging aid: the collected data in the dump format.
  if (const char* path = startup_env_tunables().varcal_dump_data.get(); path && *path) dumpData(data_, path);
  // The readers are done with; the engines that copied them are gone.
  aggregateCaches_.clear();
  resources_.clear();
  input_.reset();
  // Must come before recalibrate(), which reads NaN as missing: an MQ above the cap becomes NaN in
  // this step.
  prepareValues();
  recalibrate();
}

double jitterAnnotations(std::vector<VariantDatum>& data, const std::vector<std::string>& annotations, double maxMq,
                         JavaUtil::Random& rng) {
  // Annotations that are often exactly 0 get a little noise below 0.01, so
  // that a pile of equal values does not make a degenerate Gaussian.
  static const char* const kJittered[] = {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"};
  // Filled in the order of kJittered, so the draws within a datum do not depend on how the user
  // ordered the annotations.
  std::vector<size_t> jitter;
  for (const char* key : kJittered)
    for (size_t j = 0; j < annotations.size(); ++j)
      if (strcasecmp(annotations[j].c_str(), key) == 0) jitter.push_back(j);
  // Stays -1 when MQ is not among the annotations, which skips the transform below.
  int mq = -1;
  for (size_t j = 0; j < annotations.size(); ++j)
    if (strcasecmp(annotations[j].c_str(), "MQ") == 0) mq = static_cast<int>(j);

  // The extra 0.01 keeps the logit finite at the cap. For maxMq 60, f is 60.01 and cap is ln(60.01
  // / 0.01) = 8.70, while an MQ of 30 maps to ln(30.01 / 30.01) = 0.
  const double f = maxMq + 0.01;
  const double cap = maxMq > 0 ? std::log(f / (f - maxMq)) : 0.0;
  double largest = 0;
  for (VariantDatum& d : data) {
    for (size_t j : jitter) {
      const double v = d.values[j];
      // Missing values draw nothing, so the number of draws depends on the data.
      if (!std::isnan(v) && std::fabs(v) < 0.01) d.values[j] = 0.01 * rng.nextGaussian() + v;
    }
    if (mq < 0) continue;
    double& v = d.values[static_cast<size_t>(mq)];
    if (std::isnan(v)) continue;
    if (maxMq > 0) {
      largest = std::max(largest, v);
      // The tolerance lets rounding just above the cap pass as the cap; f - v is then still about
      // 0.01, so the logarithm below stays defined.
      if (v >= maxMq + 1e-6) {
        v = kNaN;
        continue;
      }
      // MQ piles up at its cap; the logit spreads the values below it.
      const double w = std::log((v + 0.01) / (f - v));
      // Noise goes to values whose logit is within 0.01 of the cap's. For maxMq 60 that means an
      // MQ within about 0.0001 of 60.
      v = std::fabs(w - cap) < 0.01 ? 0.05 * rng.nextGaussian() + w : w;
    } else if (std::fabs(v) < 0.01) {
      v = 0.05 * rng.nextGaussian() + v;
    }
  }
  return largest;
}

// The test before the message uses the same limit as the jitter, so the message appears exactly
// when at least one MQ was turned into missing.
void VarCal::prepareValues() {
  const double maxMq = params_.max_mq;
  const double largest = jitterAnnotations(data_, annotations_, maxMq, *rng_);
  if (maxMq > 0 && largest >= maxMq + 1e-6)
    print_message("maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, maxMq);
}

// Takes mean and sigma from the training data alone and applies them to the whole data. It then
// flags outliers and reorders the annotations. The missing flags must be set before, as the values
// of missing annotations are overwritten here.
void VarCal::normalizeData() {
  PROFILE_SCOPE(timer, "vqsr::normalizeData");
  const size_t n = annotations_.size();
  mean_.assign(n, 0.0);
  sigma_.assign(n, 0.0);
  std::vector<double> sum(n, 0.0);
  std::vector<size_t> count(n, 0);
  for (const VariantDatum& d : data_) {
    if (!d.training) continue;
    for (size_t j = 0; j < n; ++j)
      if (!d.missing[j]) {
        sum[j] += d.values[j];
        ++count[j];
      }
  }
  // NaN stands for an annotation that no training datum carries; the check further down turns it
  // into an error.
  for (size_t j = 0; j < n; ++j) mean_[j] = count[j] ? sum[j] / static_cast<double>(count[j]) : kNaN;
  std::fill(sum.begin(), sum.end(), 0.0);
  for (const VariantDatum& d : data_) {
    if (!d.training) continue;
    for (size_t j = 0; j < n; ++j)
      if (!d.missing[j]) sum[j] += (d.values[j] - mean_[j]) * (d.values[j] - mean_[j]);
  }
  // Divides by the count, not the count less one: training values 1 and 3 give mean 2 and sigma
  // sqrt(2 / 2) = 1.
  for (size_t j = 0; j < n; ++j) sigma_[j] = count[j] ? std::sqrt(sum[j] / static_cast<double>(count[j])) : kNaN;

  JavaUtil::Random& rng = *rng_;
  // Annotations form the outer loop, which fixes which draw goes to which missing value; swapping
  // the loops changes the output. A missing value becomes noise around 0, the training mean on the
  // normalised scale.
  for (size_t j = 0; j < n; ++j)
    for (VariantDatum& d : data_)
      d.values[j] = d.missing[j] ? params_.missing_sd * rng.nextGaussian() : (d.values[j] - mean_[j]) / sigma_[j];

  for (size_t j = 0; j < n; ++j) {
    const char* a = annotations_[j].c_str();
    print_message("an[%d] %s: mean = %f sigma = %f\n", static_cast<int>(j), a, mean_[j], sigma_[j]);
    if (std::isnan(mean_[j]))
      throw std::runtime_error(format_text("There is no training data for annotation %s for var_type %s. Please remove %s "
                                      "from annotations",
                                      a, varTypeText_.c_str(), a));
    // An almost constant annotation would have been divided by nearly 0 above. The throw comes
    // before such values are used.
    if (sigma_[j] < 1e-5)
      throw std::runtime_error(format_text("Training data is constant for annotation %s for var_tpe %s. Please remove %s "
                                      "from annotations",
                                      a, varTypeText_.c_str(), a));
  }

  for (VariantDatum& d : data_) {
    // Values are now in units of sigma, so std_thresh counts standard deviations, and a single
    // annotation beyond it is enough. The noise put in for missing values is tested as well.
    d.outlier = false;
    for (double v : d.values)
      if (std::fabs(v) > params_.std_thresh) d.outlier = true;
  }

  // Annotations whose training mean lies farthest from the rest come first.
  std::vector<std::pair<double, size_t>> keys(n);
  for (size_t j = 0; j < n; ++j) {
    double s = 0;
    size_t c = 0;
    for (const VariantDatum& d : data_)
      if (!d.training && !d.missing[j]) {
        s += d.values[j];
        ++c;
      }
    const double m2 = c ? s / static_cast<double>(c) : kNaN;
    keys[j] = {-std::fabs(mean_[j] - m2), j};
  }
  // Keys of annotations no other datum carries are NaN: they go last, so
  // the order is total.
  std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
    // A comparison with NaN is false both ways, which std::sort cannot work with, so NaN keys are
    // told apart first; equal keys fall back to the annotation's index.
    const bool xn = std::isnan(x.first), yn = std::isnan(y.first);
    if (xn != yn) return yn;
    if (!xn && x.first != y.first) return x.first < y.first;
    return x.second < y.second;
  });
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = keys[i].second;
  // Moves element order[i] to place i, reading from a copy because the target is overwritten on
  // the way.
  auto permute = [&order, n](auto& v) {
    auto old = v;
    for (size_t i = 0; i < n; ++i) v[i] = old[order[i]];
  };
  // The means, sigmas, names, values and missing flags must all take the same order:
  // denormalize(), the culprit index and the plot match them by position.
  permute(mean_);
  permute(sigma_);
  permute(annotations_);
  for (VariantDatum& d : data_) {
    permute(d.values);
    std::vector<bool> old = d.missing;
    for (size_t i = 0; i < n; ++i) d.missing[i] = old[order[i]];
  }
  std::string line = "reorder annotations by order of ";
  for (size_t i = 0; i < n; ++i) line += format_text("%s(%f) ", annotations_[i].c_str(), sigma_[i]);
  print_message("%s\n", line.c_str());
}

std::string VarCal::datumPlace(const Datum& datum) const {
  const auto& d = static_cast<const VariantDatum&>(datum);
  const char* contig = d.contig >= 0 && static_cast<size_t>(d.contig) < contigs_.size()
                           ? contigs_[static_cast<size_t>(d.contig)].name
                           : "?";
  return std::string(contig) + ":" + std::to_string(d.pos + 1) + (d.aggre ? " (aggregate data)" : "");
}

// Turns a model's error state into an exception. The model's bad index is looked up in the list,
// so the list must be the one the model has just worked on; an index past its end adds no place to
// the message.
void VarCal::checkModel(const GaussianMixtureModel& model, const std::vector<Datum*>& list, const char* step) const {
  if (model.isValid()) return;
  std::string why = model.errorText();
  const size_t bad = model.firstBadDatum();
  if (bad < list.size()) why += " (the record at " + datumPlace(*list[bad]) + ")";
  // The opening "<name> failed" is what the wrapper in recalibrate() looks for, so that it does
  // not add the same words again.
  throw std::runtime_error(name + " failed: the " + model.name() + " is invalid after " + step + ": " + why);
}

// Reads the scores the good model has just left in lod, so it must run after that scoring and
// before the bad model's. The data it picks are marked bad, which the recal VCF and the plot show
// later.
std::vector<Datum*> VarCal::chooseNegative() {
  std::vector<Datum*> negative;
  std::vector<Datum*> candidates;
  for (VariantDatum& d : data_) {
    // Outliers and data without a finite score cannot become negative examples. The test also
    // keeps NaN out of the sort below.
    if (d.outlier || !std::isfinite(d.lod)) continue;
    candidates.push_back(&d);
    if (d.lod < params_.bad_lod_thresh) {
      // A bad mark from a resource file does not by itself bring a datum into this list; the score
      // decides.
      d.bad = true;
      negative.push_back(&d);
    }
  }
  const size_t dim = annotations_.size();
  // A bad model fitted on a handful of data is noise; small clean call sets
  // often have nothing below the threshold at all.
  const size_t floor = std::min(candidates.size(), std::max<size_t>(10 * dim, 1000));
  // With 8 annotations the floor is max(80, 1000) = 1000, or the number of candidates if that is
  // smaller. So 40 data below the threshold out of 5000 candidates are replaced by the 1000 worst,
  // and of 300 candidates all 300 are taken.
  if (negative.size() < floor) {
    std::vector<Datum*> worst = candidates;
    // Stable, so that data with equal scores at the cut are chosen by their order in data_ and the
    // choice repeats from run to run.
    std::stable_sort(worst.begin(), worst.end(), [](const Datum* a, const Datum* b) { return a->lod < b->lod; });
    worst.resize(floor);
    // One mark per datum, found by pointer distance within data_, which lets the list be rebuilt
    // in data order rather than score order.
    std::vector<char> chosen(data_.size(), 0);
    for (Datum* d : worst) chosen[static_cast<size_t>(&variant(d) - data_.data())] = 1;
    kLog.log(LOG_WARN,
             "only %lu data score below --bad_lod_thresh %f; the negative training set takes the %lu "
             "worst-scoring data instead",
             static_cast<unsigned long>(negative.size()), params_.bad_lod_thresh, static_cast<unsigned long>(floor));
    // Every datum below the threshold is among the worst: the list only grows.
    negative.clear();
    for (size_t i = 0; i < data_.size(); ++i)
      if (chosen[i]) {
        data_[i].bad = true;
        negative.push_back(&data_[i]);
      }
  }
  // Reached when the candidates themselves are too few, since the floor cannot exceed their
  // number.
  if (negative.size() < dim + 1)
    throw std::runtime_error(format_text("%s: only %lu data can form the negative training set (not outliers, finite "
                                    "score), fewer than the %lu that %lu annotations need",
                                    name.c_str(), static_cast<unsigned long>(negative.size()),
                                    static_cast<unsigned long>(dim + 1), static_cast<unsigned long>(dim)));
  return negative;
}

// Flags missing values, normalises, trains and scores the good model, derives the negative set
// from its scores, trains and scores the bad model, then writes. Outputs go to temporary names and
// are committed at the end, so an error in training leaves no finished file behind.
void VarCal::recalibrate() {
  PROFILE_SCOPE(timer, "vqsr::recalibrate");
  // Made now, so an unwritable plot file fails before any training; moved
  // into place only when complete.
  std::unique_ptr<OutputFile> plot;
  if (!plotFile_.empty()) {
    plot = std::make_unique<OutputFile>(plotFile_, std::vector<std::string>{});
    plot->create();
  }
  const size_t n = annotations_.size();
  for (VariantDatum& d : data_) {
    // Has to happen before normalizeData(), which replaces the NaN values by noise and so erases
    // this information.
    d.missing.assign(n, false);
    for (size_t j = 0; j < n; ++j) d.missing[j] = std::isnan(d.values[j]);
  }
  OutputFile recal(output_, vcfOutputIndexPaths(output_));
  // With no data the run still succeeds and delivers its files: a recal VCF with just a header,
  // the tranches of an empty list, and an empty plot file if one was asked for.
  if (data_.empty()) {
    writeRecalVcf({}, recal);
    writeTranches({});
    recal.commit();
    if (plot) plot->commit();
    print_message("could not find training data. Skip the recalibration.\n");
    return;
  }
  normalizeData();

  // These lists point into data_, which must not grow or be reordered from here on.
  std::vector<Datum*> all, positive;
  for (VariantDatum& d : data_) {
    all.push_back(&d);
    // Aggregate records take part in training like input records.
    if (d.training && !d.outlier) positive.push_back(&d);
  }
  // Too few sites for --min_training_variants gives just this warning; the hard limit follows.
  print_message("positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
               static_cast<int64_t>(positive.size()) < params_.min_training_variants
                   ? " (Warning: too few training variants sites!)"
                   : "");
  const int dim = static_cast<int>(all.front()->values.size());
  // With 5 annotations and 8 gaussians 8 data are needed; with 10 annotations it is 11.
  const size_t needed = static_cast<size_t>(std::max(dim + 1, params_.max_gaussians));
  if (positive.size() < needed)
    throw std::runtime_error(format_text(
        "%s: only %lu positive training data (training sites that are not outliers) for %d annotations and "
        "--max_gaussians %d; at least %lu are needed: give a --resource with training=true that covers more "
        "of the calls, or lower --max_gaussians",
        name.c_str(), static_cast<unsigned long>(positive.size()), dim, params_.max_gaussians,
        static_cast<unsigned long>(needed)));

  // An error thrown inside a model step names the model; say whose run failed.
  auto step = [this](auto&& run) {
    try {
      run();
    } catch (const ComponentError&) {
      throw;  // a failed write, which names its file
    } catch (const std::exception& e) {
      // Messages from checkModel() already start this way and pass unchanged.
      if (std::string(e.what()).rfind(name + " failed", 0) == 0) throw;
      throw std::runtime_error(name + " failed: " + e.what());
    }
  };
  // Both models share the run's generator, so the good model's draws shift those of the bad one.
  GaussianMixtureModel good(params_.max_gaussians, dim, params_, rng_.get(), context->pool, "good model");
  step([&] {
    PROFILE_SCOPE(t, "vqsr::trainGoodModel");
    good.fit(positive);
    checkModel(good, positive, "fitting");
    // Scores aggregate data too, because chooseNegative() may pick from them. The second argument
    // is false for the good model and true for the bad one, here and on the plot grid.
    good.evaluateData(all, false);
    checkModel(good, all, "scoring");
  });

  // Must sit between the two models: it needs the good model's scores, and the bad model needs its
  // result.
  std::vector<Datum*> negative = chooseNegative();
  // Aggregate data served for training; the culprits, the recal VCF and the tranches cover the
  // input's own records.
  std::vector<Datum*> evaluation;
  for (VariantDatum& d : data_)
    if (!d.aggre) evaluation.push_back(&d);
  print_message("negative training data size %lu\n", static_cast<unsigned long>(negative.size()));

  // The bad model gets no more gaussians than the good one may have: limits of 2 and 8 give 2,
  // while 8 and 4 give 4.
  GaussianMixtureModel bad(std::min(params_.max_neg_gaussians, params_.max_gaussians), dim, params_, rng_.get(),
                           context->pool, "bad model");
  step([&] {
    PROFILE_SCOPE(t, "vqsr::trainBadModel");
    bad.fit(negative);
    checkModel(bad, negative, "fitting");
    bad.evaluateData(evaluation, true);
    checkModel(bad, evaluation, "scoring");
  });
  // Comes after both scorings and the reordering of annotations, so a culprit index fits
  // annotations_ as writeRecalVcf() reads it.
  findCulprit(evaluation, good, bad);

  // The plot draws from the generator after the scores; it is written to
  // its temporary name before the other outputs move into place.
  std::vector<Datum*> sample = plotSample(positive, negative);
  if (plot) step([&] { writePlotData(sample, good, bad, plot->writePath()); });
  // The tranches file commits itself; the others follow only once it is
  // in place, so a failed write leaves no recal VCF without its tranches.
  writeRecalVcf(evaluation, recal);
  writeTranches(evaluation);
  recal.commit();
  if (plot) plot->commit();
}

// Takes up to plotSampleSize_ data from each of three groups, so at most 3000 for a size of 1000.
// The positive and negative lists are shuffled in place, so the caller must not count on their
// order afterwards.
std::vector<Datum*> VarCal::plotSample(std::vector<Datum*>& positive, std::vector<Datum*>& negative) {
  std::vector<Datum*> others;
  for (VariantDatum& d : data_)
    if (!d.training && !d.bad && !d.outlier) others.push_back(&d);
  JavaUtil::Random& rng = *rng_;
  // The order of these shuffles is part of the generator's sequence.
  shuffleRandom(others, rng);
  shuffleRandom(positive, rng);
  shuffleRandom(negative, rng);
  std::vector<Datum*> sample;
  const size_t size = static_cast<size_t>(plotSampleSize_);
  for (const std::vector<Datum*>* list : {&others, &positive, &negative})
    sample.insert(sample.end(), list->begin(), list->begin() + static_cast<ptrdiff_t>(std::min(size, list->size())));
  // Pointers into data_ order as the data list does.
  std::sort(sample.begin(), sample.end());
  // A training datum with a poor score sits in both the positive and the negative list; sorting
  // has made such duplicates neighbours.
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  shuffleRandom(sample, rng);
  return sample;
}

// Undoes the scaling of normalizeData(). It works in place, so a second call on the same data
// would scale them again.
void VarCal::denormalize(const std::vector<Datum*>& list) const {
  for (Datum* d : list)
    for (size_t i = 0; i < d->values.size(); ++i) d->values[i] = d->values[i] * sigma_[i] + mean_[i];
}

// Writes one record per datum with score, culprit and training marks in INFO. The list has to be
// grouped by contig, since a change of contig closes the current index section.
void VarCal::writeRecalVcf(const std::vector<Datum*>& list, OutputFile& file) {
  VCFHeader header;
  header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the negative training set of bad variants\"");
  header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                 "\"This variant was used to build the positive training set of good variants\"");
  header.addInfo("VQSLOD", "1", "Float",
                 "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                 "model\"");
  header.addInfo("culprit", "1", "String",
                 "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                 "why the variant was filtered out\"");
  const std::string& refPath = context->reference->getPath();
  const char* assembly = guessRecalAssembly(refPath);
  for (const Contig& c : contigs_) {
    const std::string length = std::to_string(static_cast<int>(c.length));
    header.addEntry("contig", c.name, "length", length.c_str(), "assembly", assembly, nullptr);
  }
  // The path is put on one line first, as a line break in it would split the header line.
  header.addLine("reference", ("file://" + one_line_text(refPath)).c_str());

  // The caller's file outlives the writer, so the writer lets go of the
  // stream before a failed output is removed.
  file.create();
  VCFWriter writer(name);
  VcfOutputSink sink(writer, header, contigs_);
  sink.open(file);

  // -1 means that no contig has been opened, so there is none to close before the first record.
  int current = -1;
  auto endContig = [&writer] {
    VCFWriter::Result result;
    writer.endContig(&result);
    writer.index->addContigIndex(result.contigIndex);
    // The contig index was handed to the writer's index above; clearing the pointer lets the local
    // result go out of scope without it.
    result.contigIndex = nullptr;
  };
  std::string line, info;
  for (const Datum* datum : list) {
    const VariantDatum& d = variant(datum);
    // The 0-based position plus the length is the 1-based last base: pos 99 with a REF of 3 bases
    // gives POS 100 and END 102.
    info = "END=" + std::to_string(d.pos + d.refLen);
    if (d.bad) info += ";NEGATIVE_TRAIN_SITE";
    if (d.training) info += ";POSITIVE_TRAIN_SITE";
    info += format_text(";VQSLOD=%.4f", d.lod);
    info += ";culprit=";
    info += d.culprit >= 0 && static_cast<size_t>(d.culprit) < annotations_.size()
                ? annotations_[static_cast<size_t>(d.culprit)]
                : "NULL";
    if (d.contig != current) {
      if (current >= 0) endContig();
      current = d.contig;
      writer.startContig(contigs_[static_cast<size_t>(current)].name);
    }
    line = contigs_[static_cast<size_t>(d.contig)].name;
    line += '\t';
    line += std::to_string(d.pos + 1);
    // REF and ALT are placeholders; a record is tied to its variant by contig, POS and END.
    line += "\t.\tN\t<VQSR>\t.\t.\t";
    line += info;
    line += '\n';
    // Lives until the end of the loop body and so spans the write below. The range is 0-based and
    // half-open: 99 to 102 for the example above.
    VCFWriter::IndexUpdater update(&writer, static_cast<uint32_t>(d.pos), static_cast<uint32_t>(d.pos + d.refLen));
    // A short write counts as a failure, not just an error return.
    if (writer.out->write(line.data(), line.size()) != static_cast<int64_t>(line.size()))
      throw std::runtime_error(name + ": failed to write to output file " + output_ + ", " +
                               writer.out->error_string());
  }
  // The loop closes a contig when the next one starts, so the last one is closed here.
  if (current >= 0) endContig();
  sink.close();
}

void VarCal::writeTranches(const std::vector<Datum*>& list) {
  // Levels used when no --tranche was given.
  if (tranches_.empty()) tranches_ = {100, 99.9, 99, 90};
  PROFILE_SCOPE(timer, "vqsr::createTranches");
  saveTrancheFile(createTranches(list, tranches_, varType_), tranchesFile_);
}

// For each pair of annotations, writes the sampled data and then a grid of model scores over the
// sample's range. The sample is denormalised in place, which writeRecalVcf() does not notice as it
// reads no annotation values.
void VarCal::writePlotData(std::vector<Datum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad,
                           const std::string& path) {
  if (sample.empty()) throw std::runtime_error(name + ": no data to plot; the plot file is not written");
  const size_t n = annotations_.size();
  const int c = plotSimuSteps_;
  // Works on a copy, as annotations_ still supplies the culprit names. The new label says that
  // jitterAnnotations() has replaced MQ by its logit.
  std::vector<std::string> names = annotations_;
  if (params_.max_mq > 0)
    for (std::string& s : names)
      if (strcasecmp(s.c_str(), "MQ") == 0) s = "logit_MQ";
  std::vector<double> hi(n, -std::numeric_limits<double>::infinity()), lo(n, std::numeric_limits<double>::infinity());
  for (const Datum* d : sample)
    for (size_t i = 0; i < n; ++i) {
      hi[i] = std::max(hi[i], d->values[i]);
      lo[i] = std::min(lo[i], d->values[i]);
    }
  // Must follow the range search: the grid is laid out in normalised units, which the models
  // score, while the sample is printed in its former units.
  denormalize(sample);

  // 60 steps need 61 points a side, 3721 in all; the grid is reused for each pair.
  const size_t side = static_cast<size_t>(c) + 1;
  std::vector<VariantDatum> grid(side * side);
  std::vector<Datum*> gridList;
  for (VariantDatum& g : grid) {
    g.resize(static_cast<int>(n));
    gridList.push_back(&g);
  }

  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw std::invalid_argument("cannot open file " + plotFile_ + ", " + std::strerror(errno));
  // Closes the file if checkModel() throws between the writes.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(out, std::fclose);
  bool ok = true;
  // The system's reason, taken as the write fails: the scoring between
  // writes sets errno too.
  int writeError = 0;
  auto wrote = [&writeError](int printed) {
    // Keeps the first failure, with EIO when the system gave no reason.
    if (printed < 0 && writeError == 0) writeError = errno ? errno : EIO;
    return printed >= 0;
  };
  const char* type = varTypeText_.c_str();
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      // plot_simu_steps 0: the grid is the one point at the range's low
      // corner rather than 0/0.
      const double stepA = c > 0 ? (hi[a] - lo[a]) / c : 0.0;
      const double stepB = c > 0 ? (hi[b] - lo[b]) / c : 0.0;
      for (size_t p = 0; p < side; ++p)
        for (size_t q = 0; q < side; ++q) {
          VariantDatum& g = grid[p * side + q];
          // A prior of 0 log10 odds means even odds, so the grid shows the models' own view.
          // Values and flags are reset for each pair because the last round denormalised them.
          g.prior = 0;
          std::fill(g.values.begin(), g.values.end(), 0.0);
          // Every annotation but the two plotted is marked missing for the models.
          std::fill(g.missing.begin(), g.missing.end(), true);
          g.missing[a] = g.missing[b] = false;
          // p = 0 gives the low end of the range and p = c the high end.
          g.values[a] = static_cast<double>(p) * stepA + lo[a];
          g.values[b] = static_cast<double>(q) * stepB + lo[b];
        }
      good.evaluateData(gridList, false);
      checkModel(good, gridList, "scoring the plot grid");
      bad.evaluateData(gridList, true);
      checkModel(bad, gridList, "scoring the plot grid");
      // Back to the units the sample is printed in, after both models have scored the normalised
      // points.
      denormalize(gridList);

      // Once a write has failed, ok stops further printing, and the error is raised after the file
      // is closed.
      ok = ok && wrote(std::fprintf(out, "#%s_vqsr_data_%d_%d\n%s,%s,outcome,traning,known\n", type,
                                    static_cast<int>(a), static_cast<int>(b), names[a].c_str(), names[b].c_str()));
      for (const Datum* datum : sample) {
        const VariantDatum& d = variant(datum);
        // Sampled data with neither mark are not printed; they still helped to set the grid's
        // range.
        if (!d.training && !d.bad) continue;
        ok = ok && wrote(std::fprintf(out, "%.4f,%.4f,%d,%d,%d\n", d.values[a], d.values[b],
                                      d.lod < params_.bad_lod_thresh ? -1 : 1, d.bad ? -1 : 1, d.known ? 1 : -1));
      }
      ok = ok && wrote(std::fprintf(out, "#%s_vqsr_simu_%d_%d\n%s,%s,lod\n", type, static_cast<int>(a),
                                    static_cast<int>(b), names[a].c_str(), names[b].c_str()));
      for (const VariantDatum& g : grid) {
        // Limits the printed score to -4 to 4, so 7.2 becomes 4; NaN is printed as 4 too.
        const double score = std::isnan(g.lod) || g.lod > 4 ? 4.0 : g.lod < -4 ? -4.0 : g.lod;
        ok = ok && wrote(std::fprintf(out, "%.4f,%.4f,%.4f\n", g.values[a], g.values[b], score));
      }
    }
  }
  // Buffered text may reach the disk only on closing, so a failure here counts as a write error.
  // release() keeps the guard from closing the file twice.
  if (std::fclose(guard.release()) != 0 && writeError == 0) writeError = errno ? errno : EIO;
  // Thrown as a ComponentError, which the wrapper in recalibrate() passes on unchanged.
  if (writeError != 0)
    throw ComponentError(ErrorKind::output, name,
                         "failed to write plot file " + plotFile_ + ", " + std::strerror(writeError));
}
