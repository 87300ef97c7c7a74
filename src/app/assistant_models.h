// The assistant's side of the local model configuration: the snapshot it
// reads, the text provider it talks to and the generation model of a kind
// (methods of Service). Pure helpers of that reading live here.
#pragma once

#include "modelcatalog/admission/assistant_model.h"

namespace zolvex::app {

class Service;

// The managed service's channel ("zolvex") gets the product's name when its
// own is blank; every other name stays.
void NameManagedChannels(modelcatalog::AssistantConfigSnapshot& snapshot);

// The managed account's key and address for the managed channel, when the
// account holds a key; nothing for any other channel.
modelcatalog::AssistantCredentialLookup ManagedCredentialLookup(Service* service);

}  // namespace zolvex::app
