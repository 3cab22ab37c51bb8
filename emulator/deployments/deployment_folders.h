// Where each deployment's files live: root/USER/NAME/TAG, made anew for every deployment and
// removed with it.
#pragma once

#include <string>

#include "common/model_key.h"
#include "util/error.h"

namespace nimbo::emulator {

/// The folder of a deployment: root/USER/NAME/TAG.
std::string DeploymentFolder(const std::string& root, const ModelKey& key);

/// Whether the key's three parts can each name a folder (IsPlainFileName).
bool PlainKey(const ModelKey& key);

/// Makes a deployment's folder anew, empty: what a killed emulator left there goes first.
Result<> MakeDeploymentFolder(const std::string& root, const ModelKey& key);

/// Removes a deployment's folder, and its NAME and USER folders when that leaves them empty.
/// Both hold one lock, so that removing an empty NAME folder never takes one from under another
/// tag of the model that is being made.
void RemoveDeploymentFolder(const std::string& root, const ModelKey& key);

}  // namespace nimbo::emulator
