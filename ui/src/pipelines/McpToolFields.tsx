// The settings of an "MCP tool" step: the server, one of its listed tools (with a check when the
// tool changed since the step was set up) and one field per argument of the tool's schema. Texts
// may hold {{field}} templates; the step turns them into the argument's type when it runs.

import { cutText, isObject, mcpToolOf } from '../model';
import type { JsonObject, JsonValue, McpTool } from '../model';
import { pipelinesStore, type PipelinesViewStore } from '../stores/pipelines';
import { useStore } from '../stores/store';
import { CompletingInput } from './FieldRefs';

const MAX_ARGUMENT = 20_000;
const TOOL_ABOUT = 600;
const ARGUMENT_ABOUT = 300;

// Schema words that make a property more than one plain value.
const COMPOSED = ['oneOf', 'anyOf', 'allOf', '$ref', 'not', 'if'];
const SIMPLE_TYPES = ['string', 'integer', 'number', 'boolean'];

export interface ArgumentField {
  id: string;
  label: string;
  hint: string | null;
  control: 'checkbox' | 'choice' | 'line' | 'area';
  // The choices of a drop-down, and what its empty entry reads.
  choices: string[];
  none: string;
  placeholder: string | undefined;
}

// The type a property is filled as: its type, the first of a type list that isn't "null", or a
// string when it only lists its values.
export function argumentType(property: JsonObject): string | undefined {
  const t = property.type;
  if (typeof t === 'string') return t;
  if (Array.isArray(t)) {
    const first = t.find((x) => typeof x === 'string' && x !== 'null');
    if (typeof first === 'string') return first;
  }
  if (Array.isArray(property.enum)) return 'string';
  return undefined;
}

// How one argument of a tool is drawn, from its property in the tool's schema and its value.
export function argumentField(name: string, property: JsonObject, required: boolean, value: JsonValue | undefined): ArgumentField {
  const type = argumentType(property);
  const title = typeof property.title === 'string' && property.title !== '' ? property.title : name;
  const about = typeof property.description === 'string' && property.description !== '' ? property.description : null;
  const field: ArgumentField = {
    id: `pl-mcp-arg-${name}`,
    label: `${title}${required ? ' (needed)' : ''}`,
    hint: about === null ? null : `From the server: ${cutText(about, ARGUMENT_ABOUT)}`,
    control: 'area',
    choices: [],
    none: required ? 'Choose…' : '(the server’s default)',
    placeholder: undefined,
  };
  const composed = COMPOSED.some((k) => k in property);
  if (type === 'boolean' && (value === undefined || typeof value === 'boolean')) return { ...field, control: 'checkbox' };
  if (type === 'string' && Array.isArray(property.enum)) {
    return { ...field, control: 'choice', choices: property.enum.filter((v): v is string => typeof v === 'string') };
  }
  // Every list is typed as JSON, whatever its items are.
  if (type === 'array') return { ...field, placeholder: `${JSON.stringify(['a', 'b'])} or {{field}}` };
  if (!composed && type !== undefined && SIMPLE_TYPES.includes(type)) {
    return { ...field, control: 'line', placeholder: type === 'integer' || type === 'number' ? 'a number, or {{field}}' : undefined };
  }
  return { ...field, placeholder: 'JSON, or {{field}}' };
}

function toolAbout(tool: McpTool): string | null {
  if (!tool.description) return null;
  let text = `From the server: “${cutText(tool.description, TOOL_ABOUT)}”`;
  if (tool.readOnly === true) text += ' It says it only reads.';
  if (tool.destructive === true) text += ' It says it can change or delete things.';
  return text;
}

export function McpToolFields({
  settings,
  store = pipelinesStore,
  onChange,
}: {
  settings: Record<string, JsonValue>;
  store?: PipelinesViewStore;
  onChange: (change: Record<string, JsonValue>) => void;
}) {
  const servers = useStore(store, (s) => s.mcpServers);
  const serverId = typeof settings.server === 'string' ? settings.server : '';
  const toolName = typeof settings.tool === 'string' ? settings.tool : '';
  const { server, tool } = mcpToolOf(servers, settings);
  const trusted = servers.filter((s) => s.trusted);
  const args = isObject(settings.arguments) ? settings.arguments : {};
  const schema = tool && isObject(tool.inputSchema) ? tool.inputSchema : {};
  const props = isObject(schema.properties) ? schema.properties : {};
  const required = Array.isArray(schema.required) ? schema.required : [];
  const about = tool ? toolAbout(tool) : null;
  const setArgument = (name: string, value: JsonValue | undefined) => {
    const next = { ...args };
    if (value === undefined) delete next[name];
    else next[name] = value;
    onChange({ arguments: next });
  };
  return (
    <div className="mcp-tool-fields">
      <div className="field">
        <label htmlFor="pl-mcp-server">Server</label>
        <select
          id="pl-mcp-server"
          value={serverId}
          onChange={(e) => {
            const s = servers.find((x) => x.id === e.target.value);
            onChange({ server: e.target.value, serverName: s?.name ?? '', tool: '', toolHash: '', arguments: {} });
          }}
        >
          <option value="">Choose a server</option>
          {trusted.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        {trusted.length === 0 && <p className="hint">Add one in Accounts → MCP servers, and choose Run it.</p>}
      </div>
      {server && (
        <div className="field">
          <label htmlFor="pl-mcp-tool">Tool</label>
          <select
            id="pl-mcp-tool"
            value={toolName}
            onChange={(e) => {
              const t = server.tools.find((x) => x.name === e.target.value);
              onChange({ tool: e.target.value, toolHash: t?.hash ?? '', arguments: {} });
            }}
          >
            <option value="">Choose a tool</option>
            {server.tools.map((t) => (
              <option key={t.name} value={t.name}>
                {t.title || t.name}
              </option>
            ))}
          </select>
          {server.tools.length === 0 && <p className="hint">No tools listed yet: choose List its tools in Accounts.</p>}
        </div>
      )}
      {server && toolName !== '' && !tool && (
        <p className="warn">This tool isn’t on the server’s list any more. List its tools again in Accounts, or choose another.</p>
      )}
      {tool && tool.hash !== settings.toolHash && (
        <div className="warn mcp-tool-changed" role="alert">
          <p>
            This tool changed since you set up this step (its description or settings). Check the description and settings below before it runs
            again.
          </p>
          <button type="button" onClick={() => onChange({ toolHash: tool.hash })}>
            I checked it: use this version
          </button>
        </div>
      )}
      {about !== null && <p className="hint mcp-tool-about">{about}</p>}
      {tool && Object.keys(props).length === 0 && <p className="hint">This tool has no settings.</p>}
      {tool &&
        Object.entries(props).map(([name, p]) => {
          const value = args[name];
          const field = argumentField(name, isObject(p) ? p : {}, required.includes(name), value);
          const text = value === undefined || value === null ? '' : typeof value === 'string' ? value : JSON.stringify(value);
          const typed = (t: string) => setArgument(name, t === '' ? undefined : t);
          const hint = field.hint !== null && <p className="hint">{field.hint}</p>;
          if (field.control === 'checkbox') {
            return (
              <div className="field" key={name}>
                <label className="check">
                  <input id={field.id} type="checkbox" checked={value === true} onChange={(e) => setArgument(name, e.target.checked)} /> {field.label}
                </label>
                {hint}
              </div>
            );
          }
          return (
            <div className="field" key={name}>
              <label htmlFor={field.id}>{field.label}</label>
              {field.control === 'choice' ? (
                <select id={field.id} value={text} onChange={(e) => typed(e.target.value)}>
                  <option value="">{field.none}</option>
                  {text !== '' && !field.choices.includes(text) && <option value={text}>{text}</option>}
                  {field.choices.map((c) => (
                    <option key={c} value={c}>
                      {c}
                    </option>
                  ))}
                </select>
              ) : (
                <CompletingInput
                  id={field.id}
                  settingKey={`arguments.${name}`}
                  wanted={[]}
                  multiline={field.control === 'area'}
                  rows={3}
                  placeholder={field.placeholder}
                  value={text}
                  maxLength={MAX_ARGUMENT}
                  onChange={typed}
                />
              )}
              {hint}
            </div>
          );
        })}
    </div>
  );
}
