// The page's commands: their ids (shared with the native menu bar), titles, when each is possible
// and checked, the command state (format version 1) that the menu bar shows, and the keys that run
// them inside the page. Pure: the page's model is passed in as plain facts.

export const MOVES = [];
for (const step of [1, 10]) {
  for (const [dir, dx, dy] of [['Left', -1, 0], ['Right', 1, 0], ['Up', 0, -1], ['Down', 0, 1]]) {
    MOVES.push({ id: `move${dir}${step}`, title: `${dir} ${step} ${step === 1 ? 'Pixel' : 'Pixels'}`, dx: dx * step, dy: dy * step });
  }
}

export const TITLES = {
  openPhoto: 'Open Photo…',
  openScreen: 'Open Screenshot or Video…',
  figma: 'Import Frame from Figma…',
  loadFit: 'Load Saved Fit…',
  save: 'Export…',
  reveal: 'Reveal Last Output in the File Manager',
  undo: 'Undo Fit Change',
  redo: 'Redo Fit Change',
  rotateCW: 'Rotate Design Clockwise',
  rotateCCW: 'Rotate Design Anticlockwise',
  zoomIn: 'Zoom In',
  zoomOut: 'Zoom Out',
  actualSize: 'Actual Size',
  fitView: 'Fit Photo to View',
  sidebar: 'Hide Settings Sidebar',
  edgeFloat: 'Floating Edge View',
  edgeDock: 'Docked Edge View',
  edgeIn: 'Zoom Edge View In',
  edgeOut: 'Zoom Edge View Out',
  contrast: 'High Contrast',
  live: 'Play Live Video',
  preview: 'Rendered Video Preview',
  find: 'Find Screen',
  point: 'Point at Screen',
  other: 'Other Fits…',
  manual: 'Start Manually',
  cancelSearch: 'Cancel Screen Search',
  nextEdge: 'Next Edge',
  corner0: 'Top Left',
  corner1: 'Top Right',
  corner2: 'Bottom Right',
  corner3: 'Bottom Left',
  ...Object.fromEntries(MOVES.map((m) => [m.id, m.title])),
  radius: 'Corner Radius',
  realism: 'Realism',
  emissive: 'Emissive Screen',
  dof: 'Depth of Field',
  radiusSettings: 'Corner Radius Settings…',
  realismSettings: 'Realism Settings…',
  emissiveSettings: 'Emissive Screen Settings…',
  dofSettings: 'Depth of Field Settings…',
  measure: 'Measure Depth of Field',
  shortcuts: 'Keyboard Shortcuts',
  help: 'Quillory Help',
  support: 'Contact Support…',
};

export const COMMAND_IDS = Object.keys(TITLES);

export const MAX_RECENTS = 10;

function recentList(list) {
  return (Array.isArray(list) ? list : []).slice(0, MAX_RECENTS).map((r) => {
    const e = {};
    if (typeof r?.name === 'string' && r.name) e.name = r.name;
    if (typeof r?.path === 'string') e.path = r.path;
    return e;
  });
}

// Facts (all optional): hasPhoto, hasScreen, screenIsVideo, hasQuad, canUndo, canRedo, exporting,
// rendering, saving, searching, sidebar (visible), edge ('off' | 'float' | 'dock'), contrast, live, mode
// ('edit' | 'point' | 'measure' | 'candidates'), selection ({kind, index}), look ({radius, realism,
// emissive, dof}), lastOutput, figmaAvailable, recents ({photo, screenshot}), held (saved work holds
// the workbench: only the commands that change nothing stay possible).
const UNCHANGING = new Set(['reveal', 'shortcuts', 'help', 'support']);

export function commandItems(f) {
  const look = f.look ?? {};
  const edge = f.edge ?? 'off';
  const free = !f.exporting;
  const sel = f.selection ?? null;
  const on = {
    openPhoto: free,
    openScreen: free,
    figma: !!f.figmaAvailable && free,
    loadFit: !!f.hasPhoto && free,
    save: !!(f.hasPhoto && f.hasScreen && f.hasQuad) && free && !f.rendering && !f.saving,
    reveal: !!f.lastOutput,
    undo: !!f.canUndo,
    redo: !!f.canRedo,
    rotateCW: !!f.hasQuad,
    rotateCCW: !!f.hasQuad,
    zoomIn: !!f.hasPhoto,
    zoomOut: !!f.hasPhoto,
    actualSize: !!f.hasPhoto,
    fitView: !!f.hasPhoto,
    sidebar: true,
    edgeFloat: !!f.hasPhoto,
    edgeDock: !!f.hasPhoto,
    edgeIn: edge !== 'off',
    edgeOut: edge !== 'off',
    contrast: edge !== 'off',
    live: !!(f.screenIsVideo && f.hasQuad),
    preview: !!(f.screenIsVideo && f.hasQuad && f.hasPhoto) && free && !f.rendering && !f.saving,
    find: !!f.hasPhoto && free && !f.searching,
    point: !!f.hasPhoto && free && !f.searching,
    other: !!f.hasPhoto && !f.searching,
    manual: !!f.hasPhoto,
    cancelSearch: !!f.searching,
    nextEdge: !!f.hasQuad,
    corner0: !!f.hasQuad, corner1: !!f.hasQuad, corner2: !!f.hasQuad, corner3: !!f.hasQuad,
    ...Object.fromEntries(MOVES.map((m) => [m.id, !!(f.hasQuad && sel)])),
    radius: true, realism: true, emissive: true, dof: true,
    radiusSettings: true, realismSettings: true, emissiveSettings: true, dofSettings: true,
    measure: !!f.hasQuad,
    shortcuts: true, help: true, support: true,
  };
  const checked = {
    edgeFloat: edge === 'float',
    edgeDock: edge === 'dock',
    contrast: !!f.contrast && edge !== 'off',
    live: !!f.live,
    point: f.mode === 'point',
    measure: f.mode === 'measure',
    other: f.mode === 'candidates',
    corner0: sel?.kind === 'corner' && sel.index === 0,
    corner1: sel?.kind === 'corner' && sel.index === 1,
    corner2: sel?.kind === 'corner' && sel.index === 2,
    corner3: sel?.kind === 'corner' && sel.index === 3,
    radius: !!look.radius, realism: !!look.realism, emissive: !!look.emissive, dof: !!look.dof,
  };
  const titles = { ...TITLES };
  titles.sidebar = f.sidebar === false ? 'Show Settings Sidebar' : 'Hide Settings Sidebar';
  titles.live = f.live ? 'Pause Live Video' : 'Play Live Video';
  const items = {};
  const held = !!f.held;
  for (const id of COMMAND_IDS) items[id] = { title: titles[id], enabled: !!on[id] && (!held || UNCHANGING.has(id)), checked: !!checked[id] };
  for (const role of ['photo', 'screenshot']) {
    recentList(f.recents?.[role]).forEach((r, i) => {
      items[`recent.${role}.${i}`] = { title: r.name ?? (r.path ? r.path.split('/').pop() : 'Image'), enabled: free && !held, checked: false };
    });
  }
  return items;
}

export function commandState(f) {
  return {
    version: 1,
    items: commandItems(f),
    recents: { photo: recentList(f.recents?.photo), screenshot: recentList(f.recents?.screenshot) },
    source: 'menu',
  };
}

// "recent.photo.3" → {role: 'photo', index: 3}.
export function parseRecentId(id) {
  const m = /^recent\.(photo|screenshot)\.(\d+)$/.exec(id);
  return m ? { role: m[1], index: Number(m[2]) } : null;
}

// Keys the page handles itself (the menu bar's accelerators stay with the menu bar). Returns a
// command id or null. `mode` lets Escape and digits mean what the current tool needs.
export function keyCommand(e, mode = 'edit') {
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  const step = e.shiftKey ? 10 : 1;
  switch (e.key) {
    case 'ArrowLeft': return `moveLeft${step}`;
    case 'ArrowRight': return `moveRight${step}`;
    case 'ArrowUp': return `moveUp${step}`;
    case 'ArrowDown': return `moveDown${step}`;
    case '+': case '=': return 'zoomIn';
    case '-': case '_': return 'zoomOut';
    case '0': return 'fitView';
    case 'e': case 'E': return 'nextEdge';
    case '?': return 'shortcuts';
    case 'p': case 'P': return 'point';
    case 'f': case 'F': return 'find';
    default: break;
  }
  if (mode !== 'candidates' && /^[1-4]$/.test(e.key)) return `corner${Number(e.key) - 1}`;
  return null;
}

// The list shown by Keyboard Shortcuts.
export const SHORTCUTS = [
  ['Ctrl O', 'Open a photo of a device'],
  ['Ctrl Shift O', 'Open the screenshot or recording'],
  ['Ctrl S', 'Export the mockup'],
  ['F', 'Find the screen'],
  ['P', 'Point at the screen, then click it'],
  ['1 – 4', 'Select a corner (top left, top right, bottom right, bottom left)'],
  ['E', 'Select the next edge'],
  ['Arrow keys', 'Move the selection 1 pixel'],
  ['Shift + arrow keys', 'Move the selection 10 pixels'],
  ['+ / −', 'Zoom in or out'],
  ['0', 'Fit the photo to the view'],
  ['Space + drag', 'Pan the photo'],
  ['Ctrl Z / Ctrl Shift Z', 'Undo or redo a fit change'],
  ['Esc', 'Leave the current tool or close a dialog'],
];
