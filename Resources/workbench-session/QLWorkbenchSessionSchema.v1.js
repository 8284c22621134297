// The schema of the page's saved-work model, version 1. Evaluated on its own in a bare script
// context by the native side: validateJSON(text) answers {valid, schemaVersion}. The checks are
// strict: a model holds exactly these keys, each of its kind, so that a model the page did not
// write is never restored into it.
var QLWorkbenchSessionSchema = (function () {
  'use strict';

  var VERSION = 1;
  var ROLES = ['photo', 'screenshot'];

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function hasExactKeys(object, keys) {
    var own = Object.keys(object);
    if (own.length !== keys.length) return false;
    for (var i = 0; i < keys.length; i++) {
      if (!Object.prototype.hasOwnProperty.call(object, keys[i])) return false;
    }
    return true;
  }

  function isCount(value) {
    return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
  }

  function isFiniteNumber(value) {
    return typeof value === 'number' && isFinite(value);
  }

  // null, or the page's reference to the file, its [width, height] and its kind.
  function isSource(value) {
    if (value === null) return true;
    if (!isPlainObject(value) || !hasExactKeys(value, ['ref', 'size', 'kind'])) return false;
    if (typeof value.ref !== 'string' || value.ref.length === 0) return false;
    if (!Array.isArray(value.size) || value.size.length !== 2) return false;
    if (!value.size.every(function (n) { return isCount(n) && n >= 1; })) return false;
    return value.kind === 'image' || value.kind === 'video';
  }

  function isSources(value) {
    return isPlainObject(value) && hasExactKeys(value, ROLES) && ROLES.every(function (role) {
      return isSource(value[role]);
    });
  }

  // Four [x, y] points in photo pixels, or null before the screen has been fitted.
  function isCorners(value) {
    if (value === null) return true;
    return Array.isArray(value) && value.length === 4 && value.every(function (point) {
      return Array.isArray(point) && point.length === 2 && point.every(isFiniteNumber);
    });
  }

  function isFit(value) {
    if (!isPlainObject(value) || !hasExactKeys(value, ['corners', 'frac', 'type'])) return false;
    if (!isCorners(value.corners)) return false;
    if (value.frac !== null && !(isFiniteNumber(value.frac) && value.frac >= 0 && value.frac <= 1)) return false;
    return value.type === null || typeof value.type === 'string';
  }

  function isVideo(value) {
    return isPlainObject(value) && hasExactKeys(value, ['fitFrame']) && isCount(value.fitFrame);
  }

  function isModel(model) {
    return isPlainObject(model) &&
      hasExactKeys(model, ['schemaVersion', 'compositionRevision', 'sourceRevision', 'sources', 'fit', 'video', 'view']) &&
      model.schemaVersion === VERSION &&
      isCount(model.compositionRevision) &&
      typeof model.sourceRevision === 'string' && /^[0-9A-F]{32}$/.test(model.sourceRevision) &&
      isSources(model.sources) &&
      isFit(model.fit) &&
      isVideo(model.video) &&
      isPlainObject(model.view);
  }

  function validateJSON(text) {
    var model;
    try {
      model = JSON.parse(String(text));
    } catch (error) {
      return { valid: false, schemaVersion: VERSION };
    }
    return { valid: isModel(model), schemaVersion: VERSION };
  }

  return Object.freeze({ version: VERSION, validateJSON: validateJSON });
})();
