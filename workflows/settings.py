"""The workflow's settings: defaults filled in, every key checked, before any job
is planned. A mistake is reported with the key and the file, all at once,
rather than as a failed job an hour later.
"""
import copy
import os
import re
import shutil
import subprocess

SOMATIC_CALLERS = ("VUvizedaduve", "TNsnv")

# Job classes: what a scheduler is told a job needs, unless the config's
# `resources` says otherwise for the class or for one rule by its name.
RESOURCE_DEFAULTS = {
    "shard": {"threads": 4, "mem_mb": 8000, "runtime": 240},
    "merge": {"threads": 1, "mem_mb": 2000, "runtime": 60},
    "whole": {"threads": 8, "mem_mb": 16000, "runtime": 480},
}

DEFAULTS = {
    "reference": None,
    "samples": {},
    "known_sites": "",
    "shards": 8,
    "shard_bases": None,
    "outdir": "results",
    "driver": "driver",
    "samtools": "samtools",
    "temp_dir": "",
    "local_merges": True,           # on a cluster, merges of calls and tables run on the workflow's host
    "germline": {
        "samples": None,            # None: every sample
        "gvcf": True,
        "varcal": {
            "resources": [],        # [{file:, param:}]; empty: no variant recalibration
            "snp_annotations": ["QD", "FS", "SOR", "MQ", "MQRankSum", "ReadPosRankSum"],
            "indel_annotations": ["QD", "FS", "SOR", "MQRankSum", "ReadPosRankSum"],
            "snp_options": "--max_mq 60",
            "indel_options": "",
            "sensitivity": 99,
        },
        "metrics": True,
    },
    "somatic": {
        "callers": ["VUvizedaduve"],
        "pairs": {},                # name -> {tumor:, normal:, tumor_sample:, normal_sample:}
        "dbsnp": "",
        "cosmic": "",
        "pon": "",
        "panel_from_normal": True,
    },
    "cnv": {
        "targets": "",
        "normals": [],
        "cases": [],
    },
    "resources": {},
}


# Names of the workflow's own outputs and folders beside the samples'.
RESERVED_NAMES = {"cohort", "somatic", "cnv", "metrics", "logs", "parts", "varcal", "normals"}


class ConfigError(Exception):
    pass


def _merge(defaults, given, path, errors):
    """`given` over `defaults`, refusing keys the defaults do not know."""
    if given is None:
        return copy.deepcopy(defaults)
    if not isinstance(given, dict):
        errors.append(f"{path or 'the config'} must be a mapping, not {given!r}")
        return copy.deepcopy(defaults)
    out = copy.deepcopy(defaults)
    for key, value in given.items():
        where = f"{path}.{key}" if path else str(key)
        if key not in defaults:
            errors.append(f"unknown key {where} (known here: {', '.join(sorted(defaults))})")
        elif isinstance(defaults[key], dict) and key not in ("samples", "pairs", "resources"):
            out[key] = _merge(defaults[key], value, where, errors) if value is not None else None
        else:
            out[key] = value
    return out


def _index_of(path, kinds):
    for suffix in kinds:
        for candidate in (path + suffix, os.path.splitext(path)[0] + suffix):
            if os.path.exists(candidate):
                return candidate
    return None


def _check_reads(name, path, errors):
    if not isinstance(path, str) or not path:
        errors.append(f"samples.{name}: give the path of its BAM or CRAM")
    elif not os.path.isfile(path):
        errors.append(f"samples.{name}: BAM {path} is missing")
    elif not _index_of(path, (".bai", ".crai")):
        errors.append(f"samples.{name}: {path} has no index (.bai or .crai): run samtools index {path}")


def _check_vcf(key, path, errors):
    """An optional indexed VCF: empty is fine, missing is not."""
    if not path:
        return
    if not isinstance(path, str) or not os.path.isfile(path):
        errors.append(f"{key}: {path} is missing")
    elif not _index_of(path, (".tbi", ".idx")):
        errors.append(f"{key}: {path} has no index (.tbi or .idx): run tabix -p vcf {path}")


def _positive_int(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 1


def read_group_sample(samtools, bam):
    """The SM of a BAM's read groups (the somatic callers ask for it)."""
    header = subprocess.run([samtools, "view", "-H", bam], capture_output=True, text=True)
    if header.returncode != 0:
        raise ConfigError(f"cannot read the header of {bam}: {header.stderr.strip()}")
    names = sorted(set(re.findall(r"^@RG\t.*?\tSM:([^\t\n]+)", header.stdout, re.M)))
    if len(names) != 1:
        raise ConfigError(f"{bam}: its read groups name {len(names)} samples ({', '.join(names) or 'none'}); "
                          "give tumor_sample and normal_sample in the pair")
    return names[0]


def load(given):
    """The checked settings, or ConfigError naming every mistake."""
    errors = []
    cfg = _merge(DEFAULTS, given, "", errors)

    ref = cfg["reference"]
    if not ref:
        errors.append("reference: give the reference FASTA (with its .fai beside it)")
    elif not os.path.isfile(ref):
        errors.append(f"reference: {ref} is missing")
    elif not os.path.isfile(ref + ".fai"):
        errors.append(f"reference: {ref} has no index {ref}.fai: run samtools faidx {ref}")

    samples = cfg["samples"]
    if not isinstance(samples, dict) or not samples:
        errors.append("samples: give at least one sample, as a mapping of name to BAM")
        samples = {}
    for name, path in samples.items():
        if not re.fullmatch(r"[A-Za-z0-9_.+-]+", str(name)) or str(name).startswith("."):
            errors.append(f"samples: name {name!r} must be letters, digits and _ . + - (it names files)")
        elif str(name) in RESERVED_NAMES:
            errors.append(f"samples: name {name} is taken by the workflow's own files; rename the sample")
        _check_reads(name, path, errors)
    cfg["samples"] = {str(k): v for k, v in samples.items()}

    _check_vcf("known_sites", cfg["known_sites"], errors)

    if cfg["shard_bases"] is not None:
        if not _positive_int(cfg["shard_bases"]):
            errors.append(f"shard_bases: {cfg['shard_bases']!r} must be a whole number of bases, 1 or more")
    elif not _positive_int(cfg["shards"]):
        errors.append(f"shards: {cfg['shards']!r} must be a whole number, 1 or more")

    if not cfg["outdir"] or not isinstance(cfg["outdir"], str):
        errors.append("outdir: give the folder for the outputs")
    for tool in ("driver", "samtools"):
        if not shutil.which(str(cfg[tool])):
            errors.append(f"{tool}: {cfg[tool]} is not a program on the PATH or an executable file")
    if not isinstance(cfg["local_merges"], bool):
        errors.append(f"local_merges: {cfg['local_merges']!r} must be true or false")
    if cfg["temp_dir"] and not os.path.isdir(cfg["temp_dir"]):
        errors.append(f"temp_dir: {cfg['temp_dir']} is not a folder")

    germ = cfg["germline"]
    if germ is not None:
        if germ["samples"] is None:
            germ["samples"] = list(cfg["samples"])
        for name in germ["samples"]:
            if str(name) not in cfg["samples"]:
                errors.append(f"germline.samples: {name} is not in samples")
        germ["samples"] = [str(s) for s in germ["samples"]]
        varcal = germ["varcal"]
        if varcal is not None:
            for i, res in enumerate(varcal["resources"] or []):
                if not isinstance(res, dict) or set(res) != {"file", "param"}:
                    errors.append(f"germline.varcal.resources[{i}]: give file: and param:")
                    continue
                _check_vcf(f"germline.varcal.resources[{i}].file", res["file"], errors)
        if germ["samples"] and not germ["gvcf"] and varcal and varcal["resources"]:
            errors.append("germline.varcal needs germline.gvcf: the cohort is called from the samples' GVCFs")

    som = cfg["somatic"]
    if som is not None:
        for caller in som["callers"]:
            if caller not in SOMATIC_CALLERS:
                errors.append(f"somatic.callers: {caller} is not one of {', '.join(SOMATIC_CALLERS)}")
        for key in ("dbsnp", "cosmic", "pon"):
            _check_vcf(f"somatic.{key}", som[key], errors)
        pairs = som["pairs"] or {}
        if not isinstance(pairs, dict):
            errors.append("somatic.pairs must map a pair's name to its tumor: and normal: samples")
            pairs = {}
        for name, pair in pairs.items():
            where = f"somatic.pairs.{name}"
            if not re.fullmatch(r"[A-Za-z0-9_.+-]+", str(name)):
                errors.append(f"{where}: the name must be letters, digits and _ . + -")
            if not isinstance(pair, dict) or not {"tumor", "normal"} <= set(pair):
                errors.append(f"{where}: give tumor: and normal:, each a name from samples")
                continue
            extra = set(pair) - {"tumor", "normal", "tumor_sample", "normal_sample"}
            if extra:
                errors.append(f"{where}: unknown key {', '.join(sorted(extra))}")
            for side in ("tumor", "normal"):
                if pair[side] not in cfg["samples"]:
                    errors.append(f"{where}.{side}: {pair[side]} is not in samples")
            if pair["tumor"] == pair["normal"]:
                errors.append(f"{where}: tumor and normal are the same sample")
        som["pairs"] = {str(k): v for k, v in pairs.items()}

    cnv = cfg["cnv"]
    if cnv is not None and (cnv["normals"] or cnv["cases"] or cnv["targets"]):
        if not cnv["targets"] or not os.path.isfile(cnv["targets"]):
            errors.append(f"cnv.targets: {cnv['targets'] or 'none given'}: give the BED of named targets")
        if not cnv["normals"]:
            errors.append("cnv.normals: give the samples the panel is made of")
        for key in ("normals", "cases"):
            for name in cnv[key]:
                if name not in cfg["samples"]:
                    errors.append(f"cnv.{key}: {name} is not in samples")
        both = set(cnv["normals"]) & set(cnv["cases"])
        if both:
            errors.append(f"cnv: {', '.join(sorted(both))} is both a normal and a case")

    resources = cfg["resources"] or {}
    if not isinstance(resources, dict):
        errors.append("resources must map a job class (shard, merge, whole) or a rule to its settings")
        resources = {}
    for key, value in resources.items():
        if not isinstance(value, dict):
            errors.append(f"resources.{key} must be a mapping of threads, mem_mb, runtime")
            continue
        for field, number in value.items():
            if field not in ("threads", "mem_mb", "runtime"):
                errors.append(f"resources.{key}.{field}: unknown (threads, mem_mb, runtime)")
            elif not _positive_int(number):
                errors.append(f"resources.{key}.{field}: {number!r} must be a whole number, 1 or more")
    cfg["resources"] = resources

    if errors:
        raise ConfigError("the workflow's config is not usable:\n  " + "\n  ".join(errors))

    if som is not None:
        for pair in som["pairs"].values():
            for side in ("tumor", "normal"):
                if not pair.get(side + "_sample"):
                    pair[side + "_sample"] = read_group_sample(cfg["samtools"], cfg["samples"][pair[side]])
    return cfg


def resource(cfg, rule, job_class, field):
    """A job's threads, mem_mb or runtime: the rule's own setting, else its class's."""
    for key in (rule, job_class):
        value = (cfg["resources"].get(key) or {}).get(field)
        if value:
            return value
    return RESOURCE_DEFAULTS[job_class][field]
